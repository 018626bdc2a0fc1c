# Building: every form of reference input, seeds drawn the R way, and a
# rebuild that never destroys the index already in place.

# Points on a grid of 1/64, exactly representable as floats, so float and
# double inputs hold the same values.
grid_points <- function(n, n_dim, seed) round(clustered_points(n, n_dim, seed) * 64) / 64

test_that("every form of reference gives the same index as an ordinary matrix", {
  dir <- withr::local_tempdir("api-build-")
  x <- grid_points(70, 5, seed = 2)
  query <- grid_points(6, 5, seed = 3)
  expected <- annoy_search(annoy_build(x, file.path(dir, "dense.ann"), n_trees = 5, seed = 11),
                           query, k = 4)
  backed <- bigmemory::filebacked.big.matrix(70, 5, type = "double", backingfile = "x.bin",
                                             descriptorfile = "x.desc", backingpath = dir)
  backed[, ] <- x
  references <- list(
    double = make_big(x),
    float = withr::with_options(list(bigmemory.typecast.warning = FALSE),
                                make_big(x, type = "float")),
    separated = make_big(x, layout = "separated"),
    submatrix = make_big(x, layout = "submatrix"),
    descriptor = bigmemory::describe(make_big(x)),
    descriptor_file = file.path(dir, "x.desc"),
    integer_matrix = {
      m <- x * 64
      storage.mode(m) <- "integer"
      m
    }
  )
  for (name in names(references)) {
    index <- annoy_build(references[[name]], file.path(dir, paste0(name, ".ann")), n_trees = 5,
                         seed = 11)
    expect_identical(index[c("n_ref", "n_dim")], list(n_ref = 70L, n_dim = 5L), label = name)
    found <- annoy_search(index, if (name == "integer_matrix") query * 64 else query, k = 4)
    expect_identical(found$index, expected$index, label = name)
  }
})

test_that("a NULL seed is drawn from R's random stream and recorded, a given seed is used as is", {
  dir <- withr::local_tempdir("api-seed-")
  x <- clustered_points(80, 4, seed = 5)
  # One thread: only then are the files themselves repeatable.
  build <- function(name, seed) {
    annoy_build(x, file.path(dir, name), n_trees = 3, seed = seed, n_threads = 1)
  }
  first <- withr::with_seed(21, build("a.ann", NULL))
  second <- withr::with_seed(21, build("b.ann", NULL))
  other <- withr::with_seed(22, build("c.ann", NULL))
  given <- build("d.ann", first$seed)
  expect_identical(second$seed, first$seed)
  expect_false(identical(other$seed, first$seed))
  expect_identical(build("e.ann", -5)$seed, -5L)
  md5 <- function(index) unname(tools::md5sum(index$path))
  expect_identical(md5(second), md5(first))
  expect_identical(md5(given), md5(first))
  expect_false(identical(md5(other), md5(first)))
})

test_that("a failed rebuild leaves the index and its record as they were, with no temporary file", {
  dir <- withr::local_tempdir("api-rebuild-")
  path <- file.path(dir, "index.ann")
  x <- clustered_points(60, 4, seed = 7)
  index <- annoy_build(x, path, n_trees = 4, seed = 3)
  before <- tools::md5sum(c(path, paste0(path, ".meta")))
  expected <- annoy_search(index, x[1:5, ], k = 3)

  late_na <- make_big(clustered_points(90, 4, seed = 8))
  late_na[88, 2] <- NA
  expect_error(annoy_build(late_na, path, n_trees = 4), "non-finite")
  expect_identical(tools::md5sum(c(path, paste0(path, ".meta"))), before)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("index.ann", "index.ann.meta", "index.ann.lock", "index.ann.graph"))
  expect_identical(annoy_search(index, x[1:5, ], k = 3), expected)
  expect_identical(annoy_index(path), index)
})

test_that("a rebuild replaces the index while a handle on the old file keeps working", {
  dir <- withr::local_tempdir("api-replace-")
  path <- file.path(dir, "index.ann")
  old_x <- clustered_points(60, 4, seed = 1)
  old <- annoy_build(old_x, path, n_trees = 4, seed = 3)
  handle <- annoy_open(old)
  withr::defer(annoy_close(handle))
  expected <- annoy_search(handle, old_x[1:8, ], k = 3)

  new_x <- clustered_points(75, 4, seed = 2)
  new <- annoy_build(new_x, path, n_trees = 4, seed = 3)
  expect_identical(annoy_search(handle, old_x[1:8, ], k = 3), expected)
  expect_identical(annoy_index(path), new)
  expect_identical(new$n_ref, 75L)
  expect_identical(annoy_search(new, new_x[1:8, ], k = 1)$index[, 1], 1:8)
  # The old object no longer describes the file at its path.
  expect_error(annoy_search(old, old_x, k = 3), "was replaced after this index object was made",
               class = "torvinex_error")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("index.ann", "index.ann.meta", "index.ann.lock", "index.ann.graph"))
})

test_that("verbose building reports its progress as a few messages, and only then", {
  dir <- withr::local_tempdir("api-verbose-")
  x <- clustered_points(1000, 3)
  withr::local_options(cli.progress_show_after = 0)
  output <- capture.output(
    messages <- capture.output(annoy_build(x, file.path(dir, "v.ann"), n_trees = 2, seed = 1,
                                           verbose = TRUE), type = "message"))
  expect_identical(output, character())
  expect_gte(length(messages), 2)
  expect_lte(length(messages), 20)
  expect_silent(suppressMessages(annoy_build(x, file.path(dir, "s.ann"), n_trees = 2, seed = 1,
                                             verbose = TRUE)))
  expect_silent(annoy_build(x, file.path(dir, "q.ann"), n_trees = 2, seed = 1))
})
