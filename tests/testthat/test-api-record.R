# The record written beside every index, the index objects made from it, and
# the checks that refuse a file that no longer matches its record.

local_built <- function(n = 40, n_dim = 4, metric = "euclidean", envir = parent.frame()) {
  dir <- withr::local_tempdir("api-record-", .local_envir = envir)
  x <- clustered_points(n, n_dim, seed = n)
  index <- annoy_build(x, file.path(dir, "index.ann"), metric = metric, n_trees = 4, seed = 9)
  list(dir = dir, x = x, index = index, path = index$path, record = paste0(index$path, ".meta"))
}

test_that("building writes a readable record that matches the index object", {
  built <- local_built(n = 40, n_dim = 4, metric = "manhattan")
  record <- read.dcf(built$record)
  expect_equal(nrow(record), 1)
  expect_identical(unname(record[1, c("metric", "n_ref", "n_dim", "n_trees", "seed", "file_size")]),
                   c("manhattan", "40", "4", "4", "9", as.character(file.size(built$path))))
  expect_identical(unname(record[1, "torvinex_version"]), as.character(packageVersion("torvinex")))
  expect_match(unname(record[1, "annoy_version"]), "^[0-9]+\\.[0-9]+\\.[0-9]+")

  index <- built$index
  expect_s3_class(index, "annoy_index")
  expect_identical(index[c("metric", "n_ref", "n_dim", "seed")],
                   list(metric = "manhattan", n_ref = 40L, n_dim = 4L, seed = 9L))
  expect_identical(annoy_index(built$path), index)
  expect_identical(annoy_index(built$path, metric = "manhattan", n_dim = 4), index)
  text <- format(index)
  expect_match(text[1], built$path, fixed = TRUE)
  expect_true(any(grepl("metric: manhattan, rows: 40, dimension: 4", text, fixed = TRUE)))
  expect_output(print(index), "trees: 4, seed: 9")
})

test_that("an index object survives saveRDS and searches like the original", {
  built <- local_built()
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(built$index, file)
  restored <- readRDS(file)
  expect_identical(restored, built$index)
  expect_identical(annoy_search(restored, built$x, k = 3), annoy_search(built$index, built$x, k = 3))
})

test_that("a handle restored from disk, or closed, asks to be opened again", {
  built <- local_built()
  handle <- annoy_open(built$index)
  expect_output(print(handle), "  loaded")
  restored <- unserialize(serialize(handle, NULL))
  expect_false(annoy_is_loaded(restored))
  expect_error(annoy_search(restored, built$x, k = 2), "open the index again with annoy_open\\(\\)",
               class = "torvinex_error")
  expect_true(annoy_close(handle))
  expect_false(annoy_close(handle))
  expect_output(print(handle), "not loaded")
  expect_error(annoy_search(handle, built$x, k = 2), "open the index again with annoy_open\\(\\)")
  expect_error(annoy_recall(handle, built$x, k = 2), "open the index again with annoy_open\\(\\)")
  expect_true(annoy_is_loaded(annoy_open(restored$index)))
})

test_that("a file that no longer matches its record is refused when opened or searched", {
  `%||%` <- function(a, b) if (is.null(a)) b else a
  edit_record <- function(built, field, value) {
    record <- read.dcf(built$record)
    record[1, field] <- value
    write.dcf(record, built$record)
  }
  cases <- list(
    list(name = "another index copied over the file",
         damage = function(built) {
           other <- annoy_build(clustered_points(50, 4), file.path(built$dir, "other.ann"),
                                n_trees = 4, seed = 1)
           file.copy(other$path, built$path, overwrite = TRUE)
         },
         error = "has [0-9]+ bytes but its record says [0-9]+"),
    list(name = "a truncated file",
         damage = function(built) writeBin(readBin(built$path, "raw", 100), built$path),
         error = "has 100 bytes but its record says"),
    list(name = "a record of another metric",
         damage = function(built) edit_record(built, "metric", "angular"),
         error = "gives metric angular but the index has metric euclidean",
         by_path = "cannot hold 40 rows of dimension 4 for metric \"angular\""),
    list(name = "a record of another dimension",
         damage = function(built) edit_record(built, "n_dim", "5"),
         error = "gives n_dim 5 but the index has n_dim 4",
         by_path = "cannot hold 40 rows of dimension 5"),
    list(name = "a missing record",
         damage = function(built) unlink(built$record),
         error = "index record .*index.ann.meta is missing; rebuild the index"),
    list(name = "an unreadable record",
         damage = function(built) writeLines(c("not a record", ":::"), built$record),
         error = "index record .* is unreadable or incomplete"),
    list(name = "a record with a field missing",
         damage = function(built) {
           record <- read.dcf(built$record)
           write.dcf(record[, colnames(record) != "file_size", drop = FALSE], built$record)
         },
         error = "is unreadable or incomplete"),
    list(name = "a missing index file",
         damage = function(built) unlink(built$path),
         error = "the index file .*index.ann does not exist")
  )
  for (case in cases) {
    built <- local_built()
    case$damage(built)
    for (attempt in list(function() annoy_open(built$index),
                         function() annoy_search(built$index, built$x, k = 2),
                         function() annoy_recall(built$index, built$x, k = 2))) {
      expect_error(attempt(), case$error, class = "torvinex_error", info = case$name)
    }
    # From the path alone the record is all there is to check the file against.
    expect_error(annoy_search(built$path, built$x, k = 2), case$by_path %||% case$error,
                 class = "torvinex_error", info = case$name)
  }
})

test_that("annoy_index refuses a record of another metric or dimension than expected", {
  built <- local_built()
  expect_error(annoy_index(built$path, metric = "dot"),
               'uses metric "euclidean", not "dot"', class = "torvinex_error")
  expect_error(annoy_index(built$path, n_dim = 3), "has dimension 4, not 3",
               class = "torvinex_error")
})
