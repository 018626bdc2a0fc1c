# The record written beside every index, the index objects made from it, the
# checks that refuse a file that no longer matches its record, the adoption
# of files built elsewhere and the lock that keeps a file and its record a pair.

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
  expect_match(unname(record[1, "fingerprint"]), "^[0-9a-f]{16}$")
  expect_identical(unname(record[1, "origin"]), "built")

  index <- built$index
  expect_s3_class(index, "annoy_index")
  expect_identical(index[c("metric", "n_ref", "n_dim", "seed", "fingerprint", "origin")],
                   list(metric = "manhattan", n_ref = 40L, n_dim = 4L, seed = 9L,
                        fingerprint = unname(record[1, "fingerprint"]), origin = "built"))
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

test_that("a file that no longer matches its record is refused, leaving nothing open or mapped", {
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
    handle <- "untouched"
    for (attempt in list(function() handle <<- annoy_open(built$index),
                         function() annoy_search(built$index, built$x, k = 2),
                         function() annoy_recall(built$index, built$x, k = 2),
                         function() annoy_search(built$path, built$x, k = 2))) {
      expect_error(attempt(), case$error, class = "torvinex_error", info = case$name)
      expect_false(holds_files_under(built$dir), info = case$name)
    }
    expect_identical(handle, "untouched", info = case$name)
  }
})

test_that("annoy_index refuses a record of another metric or dimension than expected", {
  built <- local_built()
  expect_error(annoy_index(built$path, metric = "dot"),
               'uses metric "euclidean", not "dot"', class = "torvinex_error")
  expect_error(annoy_index(built$path, n_dim = 3), "has dimension 4, not 3",
               class = "torvinex_error")
})

edit_record <- function(record, field, value) {
  fields <- read.dcf(record)
  fields[1, field] <- value
  write.dcf(fields, record)
}

test_that("a record with values no index can have is refused as such", {
  cases <- list(n_ref = c("1e10", "-3", "NA", "2.5", "0"), n_dim = c("0", "x"),
                n_trees = c("0", "-2"), seed = "1.5", file_size = c("-1", "Inf"),
                metric = "hamming", fingerprint = "not hex", origin = "stolen")
  for (field in names(cases)) {
    for (value in cases[[field]]) {
      built <- local_built()
      edit_record(built$record, field, value)
      info <- paste(field, value)
      expect_error(annoy_index(built$path), "index record .*index.ann.meta holds invalid values",
                   class = "torvinex_error", info = info)
      expect_error(annoy_open(built$index), "holds invalid values", class = "torvinex_error",
                   info = info)
    }
  }
})

test_that("a record without fingerprint or checksum is refused until the file is adopted", {
  built <- local_built(n = 300, n_dim = 4)
  expected <- annoy_search(built$index, built$x[1:3, ], k = 2)
  fields <- read.dcf(built$record)
  legacy <- list(
    "no fingerprint" = fields[, !colnames(fields) %in% c("fingerprint", "checksum", "origin"),
                              drop = FALSE],
    "no checksum" = fields[, colnames(fields) != "checksum", drop = FALSE])
  for (case in names(legacy)) {
    write.dcf(legacy[[case]], built$record)
    written <- readLines(built$record)
    for (attempt in list(function() annoy_index(built$path),
                         function() annoy_search(built$path, built$x[1:3, ], k = 2))) {
      expect_error(attempt(), paste0(
        "has no (fingerprint|checksum), as records of torvinex 0.2.0 and earlier.*Adopt the ",
        "file with annoy_index\\(\".*index.ann\", metric = \"euclidean\", n_dim = 4\\).*or ",
        "rebuild it with annoy_build\\(\\)"), class = "torvinex_error", info = case)
    }
    # The record names a metric the file does not fit: adoption checks the file itself.
    expect_error(annoy_index(built$path, metric = "dot", n_dim = 4),
                 "is not a valid dot index of dimension 4", class = "torvinex_error", info = case)
    adopted <- annoy_index(built$path, metric = "euclidean", n_dim = 4)
    expect_identical(adopted[c("n_ref", "origin", "fingerprint", "checksum")],
                     list(n_ref = 300L, origin = "adopted", fingerprint = built$index$fingerprint,
                          checksum = built$index$checksum), info = case)
    expect_identical(annoy_search(adopted, built$x[1:3, ], k = 2), expected, info = case)
    expect_identical(readLines(built$record), written, info = case)
  }
  rewritten <- annoy_index(built$path, metric = "euclidean", n_dim = 4, write_record = TRUE)
  expect_identical(annoy_index(built$path), rewritten)
})

# Two builds of one path whose files have the same size (every tree a single
# leaf, as with fewer rows than fit in a node) but different rows.
local_same_size_builds <- function(envir = parent.frame()) {
  built <- local_built(n = 5, n_dim = 4, envir = envir)
  first_record <- readLines(built$record)
  second <- annoy_build(built$x + 1, built$path, n_trees = 4, seed = 9)
  list(built = built, first_record = first_record, second = second)
}

test_that("an index file and a record from different builds are refused as a pair", {
  builds <- local_same_size_builds()
  built <- builds$built
  expect_identical(builds$second$file_size, built$index$file_size)
  # The second build's file beside the first build's record.
  writeLines(builds$first_record, built$record)
  for (attempt in list(function() annoy_index(built$path),
                       function() annoy_open(built$index),
                       function() annoy_search(builds$second, built$x, k = 2))) {
    expect_error(attempt(), paste0("index.ann and its record .*index.ann.meta do not belong ",
                                   "together .*; rebuild the index with annoy_build\\(\\)"),
                 class = "torvinex_error")
  }
})

test_that("an index object made before a rebuild refuses to search the new file", {
  builds <- local_same_size_builds()
  old <- builds$built$index
  for (attempt in list(function() annoy_open(old),
                       function() annoy_search(old, builds$built$x, k = 2))) {
    expect_error(attempt(),
                 paste0("index.ann was replaced after this index object was made \\(its ",
                        "fingerprint differs\\); reload it with annoy_index\\(\\)"),
                 class = "torvinex_error")
    # The new file matches its record, so it was loaded before the object was
    # compared with it: the refusal unloads it again.
    expect_false(is_mapped(old$path))
    expect_false(is_open(old$path))
  }
  expect_identical(annoy_index(old$path), builds$second)
})

test_that("a build whose record cannot be put in place keeps the old index and leaves nothing", {
  built <- local_built()
  old_bytes <- readBin(built$path, "raw", built$index$file_size + 1)
  unlink(built$record)
  dir.create(file.path(built$record, "in-the-way"), recursive = TRUE)
  expect_error(annoy_build(built$x, built$path, n_trees = 4, seed = 1),
               "could not put the index record in place at .*index.ann.meta: it is not a regular",
               class = "torvinex_error")
  expect_identical(readBin(built$path, "raw", built$index$file_size + 1), old_bytes)
  expect_setequal(list.files(built$dir),
                  c("index.ann", "index.ann.meta", "index.ann.lock", "index.ann.graph"))
})

test_that("an index built by RcppAnnoy is adopted and searches as RcppAnnoy does", {
  skip_if_not_installed("RcppAnnoy")
  classes <- list(euclidean = "AnnoyEuclidean", angular = "AnnoyAngular",
                  manhattan = "AnnoyManhattan", dot = "AnnoyDotProduct")
  dir <- withr::local_tempdir("adopt-")
  # Scattered rows: no two distances are so close that instruction sets order them apart.
  x <- withr::with_seed(8, matrix(rnorm(300 * 5), 300, 5))
  queries <- withr::with_seed(9, matrix(rnorm(20 * 5), 20, 5))
  for (metric in names(classes)) {
    annoy <- new(getExportedValue("RcppAnnoy", classes[[metric]]), 5L)
    withr::defer(annoy$unload())
    for (i in seq_len(nrow(x))) annoy$addItem(i - 1L, x[i, ])
    annoy$build(8L)
    path <- file.path(dir, paste0(metric, ".ann"))
    annoy$save(path)

    expect_error(annoy_index(path), paste0("is missing; copy the .meta file along with the ",
                                           "index, or adopt the file with annoy_index\\(path, ",
                                           "metric = , n_dim = \\)"),
                 class = "torvinex_error", info = metric)
    expect_error(annoy_index(path, metric = metric, n_dim = 6),
                 paste0("not a valid ", metric, " index of dimension 6"),
                 class = "torvinex_error", info = metric)
    expect_false(file.exists(paste0(path, ".meta")), info = metric)

    index <- annoy_index(path, metric = metric, n_dim = 5)
    expect_identical(index[c("metric", "n_ref", "n_dim", "n_trees", "seed", "origin")],
                     list(metric = metric, n_ref = 300L, n_dim = 5L,
                          n_trees = as.integer(annoy$getNTrees()), seed = NA_integer_,
                          origin = "adopted"), info = metric)
    # Adoption writes nothing beside the file unless asked, and says where the file came from.
    expect_identical(list.files(dir, pattern = paste0("^", metric, "[.]")),
                     paste0(metric, ".ann"), info = metric)
    expect_match(format(index)[5], "built elsewhere \\(seed and Annoy version unknown\\), adopted",
                 info = metric)
    expect_match(format(index)[3], "seed: unknown", info = metric)
    expect_identical(annoy_close(annoy_open(index)), TRUE, info = metric)
    expect_identical(list.files(dir, pattern = paste0("^", metric, "[.]")),
                     paste0(metric, ".ann"), info = metric)
    written <- annoy_index(path, metric = metric, n_dim = 5, write_record = TRUE)
    expect_identical(unname(read.dcf(paste0(path, ".meta"))[1, "origin"]), "adopted")
    expect_identical(annoy_index(path), written, info = metric)

    found <- annoy_search(index, queries, k = 6)$index
    expected <- t(vapply(seq_len(nrow(queries)),
                         function(i) as.integer(annoy$getNNsByVector(queries[i, ], 6)) + 1L,
                         integer(6)))
    expect_identical(found, expected, info = metric)
  }
})

test_that("adopting a file that is no index refuses it and writes no record", {
  dir <- withr::local_tempdir("adopt-bad-")
  crafted <- file.path(dir, "crafted.ann")
  # One node claiming 1,000 items: a search of it would never end.
  writeBin(c(1000L, rep(0L, 7)), crafted, size = 4)
  empty <- file.path(dir, "empty.ann")
  file.create(empty)
  for (path in c(crafted, empty)) {
    expect_error(annoy_index(path, metric = "euclidean", n_dim = 4),
                 "is not a valid euclidean index of dimension 4: ", class = "torvinex_error")
    expect_false(file.exists(paste0(path, ".meta")))
  }
})

test_that("builds of one path in two processes always leave a matching pair", {
  skip_on_os("windows")
  dir <- withr::local_tempdir("lock-")
  path <- file.path(dir, "index.ann")
  data <- list(clustered_points(400, 6, seed = 1), clustered_points(400, 6, seed = 2))
  query <- clustered_points(5, 6, seed = 3)
  # Each build alone, for the fingerprint and answers of its file.
  alone <- lapply(seq_along(data), function(i) {
    # One build thread, so that a file repeats byte for byte.
    index <- annoy_build(data[[i]], file.path(dir, paste0("alone-", i, ".ann")), n_trees = 5,
                         seed = 7, n_threads = 1)
    list(fingerprint = index$fingerprint, found = annoy_search(index, query, k = 3))
  })
  fingerprints <- vapply(alone, `[[`, "", "fingerprint")
  # Two processes start together and build the path 10 times each, while this
  # one reads it: a reader between one build's two renames, or after two
  # builds' renames interleaved, would find one build's file with the other's
  # record.
  start <- Sys.time() + 0.5
  pending <- lapply(data, function(x) {
    fork_child({
      while (Sys.time() < start) NULL
      for (build in 1:10) annoy_build(x, path, n_trees = 5, seed = 7, n_threads = 1)
    })
  })
  reads <- character()
  while (length(pending) > 0) {
    finished <- parallel::mccollect(pending, wait = FALSE)
    pending <- Filter(function(job) !as.character(job$pid) %in% names(finished), pending)
    if (file.exists(paste0(path, ".meta"))) {
      reads <- c(reads, tryCatch(annoy_index(path)$fingerprint, error = conditionMessage))
    }
  }
  expect_gt(length(reads), 0)
  expect_identical(setdiff(reads, fingerprints), character())
  index <- annoy_index(path)
  which <- match(index$fingerprint, fingerprints)
  expect_false(is.na(which))
  expect_identical(annoy_search(index, query, k = 3), alone[[which]]$found)
  expect_setequal(list.files(dir), c(outer(c("index", "alone-1", "alone-2"),
                                           c(".ann", ".ann.meta", ".ann.lock", ".ann.graph"),
                                           paste0)))
})

test_that("a reader of a read-only directory goes without the lock", {
  skip_on_os("windows")
  skip_if(Sys.info()[["effective_user"]] == "root", "root can write to any directory")
  built <- local_built()
  unlink(paste0(built$path, ".lock"))
  Sys.chmod(built$dir, "0555")
  withr::defer(Sys.chmod(built$dir, "0755"))
  expect_identical(annoy_index(built$path), built$index)
  expect_identical(dim(annoy_search(built$index, built$x[1:2, ], k = 2)$index), c(2L, 2L))
  expect_false(file.exists(paste0(built$path, ".lock")))
})
