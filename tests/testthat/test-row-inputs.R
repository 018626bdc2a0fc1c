# The inputs users hold: big.matrix objects of every element type, bigstatsr
# FBMs read in place, data frames and vectors, each giving what a double
# matrix of the same values gives; and refusals that say what to pass instead.

# Small whole numbers, held exactly by every element type (char and raw
# included), with duplicate rows so that ties are settled alike.
whole_points <- function(n, n_dim, seed) {
  withr::with_seed(seed, matrix(sample(0:40, n * n_dim, replace = TRUE), n, n_dim))
}

as_raw_big <- function(x) {
  storage.mode(x) <- "raw"
  bigmemory::as.big.matrix(x, type = "raw")
}

# bigstatsr's file helpers load ff, which makes the directory "ff" in the
# session's temporary directory as it loads; one made by these tests goes
# when the tests end.
if (!dir.exists(file.path(tempdir(), "ff"))) {
  withr::defer(unlink(file.path(tempdir(), "ff"), recursive = TRUE), teardown_env())
}

# An FBM of `x` backed by a new file in `dir`.
make_fbm <- function(x, type, dir) {
  bigstatsr::as_FBM(x, type = type, backingfile = tempfile("fbm-", tmpdir = dir))
}

test_that("every kind of input gives the index and neighbours of a double matrix", {
  local_float_casts()
  dir <- withr::local_tempdir("inputs-")
  test_env <- environment()
  x <- whole_points(60, 5, seed = 1)
  x[7, ] <- x[3, ]
  query <- whole_points(9, 5, seed = 2)
  expected_index <- annoy_build(x, file.path(dir, "expected.ann"), n_trees = 4, seed = 5,
                                n_threads = 1)
  expected <- annoy_search(expected_index, query, k = 4)

  kinds <- list(
    float = function(m) make_big(m, type = "float"),
    integer = function(m) make_big(m, type = "integer"),
    short = function(m) make_big(m, type = "short"),
    char = function(m) make_big(m, type = "char"),
    char_separated = function(m) make_big(m, type = "char", layout = "separated"),
    short_submatrix = function(m) make_big(m, type = "short", layout = "submatrix"),
    raw = as_raw_big,
    descriptor = function(m) {
      bigmemory::describe(make_big(m, type = "integer", layout = "filebacked", envir = test_env))
    },
    data_frame = as.data.frame,
    integer_data_frame = function(m) as.data.frame(m + 0L)
  )
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    kinds$fbm_double <- function(m) make_fbm(m, "double", dir)
    kinds$fbm_float <- function(m) make_fbm(m, "float", dir)
  }
  for (name in names(kinds)) {
    index <- annoy_build(kinds[[name]](x), file.path(dir, paste0(name, ".ann")), n_trees = 4,
                         seed = 5, n_threads = 1)
    expect_identical(md5(index$path), md5(expected_index$path), label = name)
    expect_identical(annoy_search(expected_index, kinds[[name]](query), k = 4), expected,
                     label = name)
  }
  # A vector is one query row.
  expect_identical(annoy_search(expected_index, query[2, ], k = 4),
                   lapply(expected, function(m) m[2, , drop = FALSE]))
})

test_that("missing values of integer, short and char matrices are refused like non-finite ones", {
  dir <- withr::local_tempdir("inputs-na-")
  x <- whole_points(30, 4, seed = 3)
  index <- annoy_build(x, file.path(dir, "clean.ann"), n_trees = 2, seed = 1)
  for (type in c("integer", "short", "char")) {
    with_na <- withr::with_options(list(bigmemory.typecast.warning = FALSE),
                                   make_big(x, type = type))
    with_na[25, 3] <- NA
    expect_error(annoy_build(with_na, file.path(dir, "na.ann"), n_trees = 2), "non-finite",
                 label = type)
    expect_error(annoy_search(index, with_na, k = 2), "non-finite", label = type)
  }
  expect_setequal(list.files(dir, pattern = "[.](ann|meta)$"), c("clean.ann", "clean.ann.meta"))
})

test_that("an FBM of every type gives the index and neighbours of a double matrix", {
  skip_if_not_installed("bigstatsr")
  dir <- withr::local_tempdir("inputs-fbm-types-")
  x <- whole_points(50, 4, seed = 8)
  query <- whole_points(6, 4, seed = 9)
  expected_index <- annoy_build(x, file.path(dir, "expected.ann"), n_trees = 3, seed = 2,
                                n_threads = 1)
  expected <- annoy_search(expected_index, query, k = 3)
  for (type in c("double", "float", "integer", "unsigned short", "unsigned char", "raw")) {
    index <- annoy_build(make_fbm(x, type, dir), file.path(dir, "fbm.ann"), n_trees = 3,
                         seed = 2, n_threads = 1)
    expect_identical(md5(index$path), md5(expected_index$path), label = type)
    expect_identical(annoy_search(expected_index, make_fbm(query, type, dir), k = 3), expected,
                     label = type)
  }
  # The recall estimate reads an FBM as it reads the same values in R.
  recall_of <- function(reference, query) {
    withr::with_seed(1, annoy_recall(expected_index, reference, query, k = 3, n_sample = 4,
                                     n_threads = 1)$per_query)
  }
  expect_identical(recall_of(make_fbm(x, "unsigned short", dir), make_fbm(query, "raw", dir)),
                   recall_of(x, query))

  # The bytes of an FBM.code256 stand for the values of its code table: here
  # each byte b stands for 40 - b.
  as_code256 <- function(values) {
    fbm <- bigstatsr::FBM.code256(nrow(values), ncol(values), code = c(40:0, rep(NA, 215)),
                                  backingfile = tempfile("code-", tmpdir = dir))
    fbm[] <- 40L - values
    fbm
  }
  index <- annoy_build(as_code256(x), file.path(dir, "code.ann"), n_trees = 3, seed = 2,
                       n_threads = 1)
  expect_identical(md5(index$path), md5(expected_index$path))
  expect_identical(annoy_search(expected_index, as_code256(query), k = 3), expected)
  # A byte whose code is NA is refused like a missing value.
  with_na <- as_code256(query)
  with_na[4, 2] <- 200L
  expect_error(annoy_search(expected_index, with_na, k = 3),
               "Query matrix contains non-finite values \\(query row 4\\)",
               class = "torvinex_error")
})

test_that("an FBM that bigmemory cannot attach is read through its own file, not copied", {
  skip_if_not_installed("bigstatsr")
  dir <- withr::local_tempdir("inputs-fbm-file-")
  x <- whole_points(20, 3, seed = 10)
  fbm <- make_fbm(x, "unsigned short", dir)
  expect_identical(torvinex:::as_reference(fbm), fbm)
  index <- annoy_build(fbm, file.path(dir, "x.ann"), n_trees = 2, seed = 1, n_threads = 1)
  # Values above 32767 (negative as signed 16-bit numbers) are read unsigned,
  # and a change to the file is seen by the next search.
  fbm[5, ] <- 65535L
  found <- annoy_search(index, fbm, k = 1)
  expect_equal(found$distance[5, 1], min(sqrt(colSums((65535 - t(x))^2))), tolerance = 1e-6)
})

test_that("an FBM is attached read-only over its own backing file, not copied", {
  skip_if_not_installed("bigstatsr")
  dir <- withr::local_tempdir("inputs-fbm-")
  x <- whole_points(20, 3, seed = 4)
  fbm <- make_fbm(x, "float", dir)
  attached <- torvinex:::as_reference(fbm)
  expect_true(bigmemory::is.readonly(attached))
  expect_identical(normalizePath(file.path(bigmemory::dir.name(attached),
                                           bigmemory::file.name(attached))),
                   normalizePath(fbm$backingfile))
  fbm[2, 3] <- 99
  expect_identical(attached[2, 3], 99)

  # A read-only FBM is searched without bigstatsr's warning about describing it.
  index <- annoy_build(x, file.path(dir, "x.ann"), n_trees = 2, seed = 1)
  fbm$is_read_only <- TRUE
  expect_no_warning(found <- annoy_search(index, fbm, k = 2))
  expect_identical(dim(found$index), c(20L, 2L))
})

test_that("a float big.matrix receives the distances", {
  dir <- withr::local_tempdir("inputs-out-")
  x <- whole_points(40, 4, seed = 6)
  index <- annoy_build(x, file.path(dir, "x.ann"), n_trees = 3, seed = 1)
  expected <- annoy_search(index, k = 3)
  nn <- bigmemory::big.matrix(40, 3, type = "integer")
  dist <- bigmemory::big.matrix(40, 3, type = "float")
  annoy_search(index, k = 3, index_out = nn, distance_out = dist)
  expect_identical(nn[, ], expected$index)
  expect_equal(dist[, ], expected$distance, tolerance = 1e-6)
  knn_dist <- bigmemory::big.matrix(40, 3, type = "float")
  annoy_knn(x, k = 3, n_trees = 3, seed = 1, index_out = nn, distance_out = knn_dist,
            refine = FALSE)
  expect_identical(knn_dist[, ], dist[, ])
})

test_that("inputs that cannot be read are refused with what to pass instead", {
  dir <- withr::local_tempdir("inputs-refused-")
  x <- whole_points(20, 4, seed = 7)
  index <- annoy_build(x, file.path(dir, "x.ann"), n_trees = 2, seed = 1)
  path <- file.path(dir, "new.ann")
  labelled <- data.frame(a = 1:20, group = factor(rep(c("u", "v"), 10)), b = 1)
  cases <- list(
    list(function() annoy_build(labelled, path),
         "`x` data frame must have numeric columns only; column `group` is factor"),
    list(function() annoy_build(data.frame(a = 1, when = Sys.Date()), path),
         "column `when` is Date"),
    list(function() annoy_build(Matrix::Matrix(x, sparse = TRUE), path),
         "`x` is a dgCMatrix from the Matrix package.*pass as.matrix\\(x\\).*or a big.matrix"),
    list(function() annoy_build(x[1, ], path), "`x` must be a big.matrix"),
    list(function() annoy_search(index, Matrix::Matrix(x, sparse = TRUE)),
         "`query` is a dgCMatrix .*as.matrix\\(query\\)"),
    list(function() annoy_search(index, 1:3),
         "`query` vector must have 4 values, the dimension of the index \\(it has 3\\)"),
    list(function() annoy_search(index, c(1, NA, 2, 3)),
         "`query` must not contain missing or infinite values")
  )
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    # An FBM whose backing file lost its end would fault where its values were read.
    short_file <- make_fbm(x, "unsigned short", dir)
    writeBin(readBin(short_file$backingfile, "raw", 100), short_file$backingfile)
    cases <- c(cases, list(
      list(function() annoy_build(short_file, path),
           "`x` FBM's backing file .* is not a regular file of the 160 bytes its values take"),
      list(function() annoy_search(index, short_file),
           "`query` FBM's backing file .* is not a regular file of the 160 bytes")
    ))
  }
  for (case in cases) expect_error(case[[1]](), case[[2]], class = "torvinex_error")
  expect_setequal(list.files(dir, pattern = "[.](ann|meta)$"), c("x.ann", "x.ann.meta"))
})

test_that("values whose distances would overflow are refused with the row named", {
  dir <- withr::local_tempdir("inputs-overflow-")
  n_dim <- 4
  # Half of float's range is left for rounding (see ?annoy_build); half of
  # angular's bound for correlation, whose centring may double a value.
  room <- 3.4028234663852886e38 / 2
  bounds <- c(euclidean = sqrt(room / (4 * n_dim)), manhattan = sqrt(room / (4 * n_dim)),
              dot = sqrt(room / n_dim), angular = sqrt(sqrt(room) / n_dim),
              cosine = sqrt(sqrt(room) / n_dim), correlation = sqrt(sqrt(room) / n_dim) / 2)
  x <- whole_points(30, n_dim, seed = 11) + 1
  for (metric in names(bounds)) {
    library_metric <- if (metric %in% c("cosine", "correlation")) "angular" else metric
    refused <- paste0("contains .*, too large for ", library_metric, " distances in 4 ",
                      "dimensions \\(values must stay below .* in magnitude\\)")
    near <- rep(0.99 * bounds[[metric]], n_dim)
    over <- replace(near, 2, 1.01 * bounds[[metric]])

    # Just below the bound: accepted, and the largest distances stay finite.
    below <- x
    below[3, ] <- near
    index <- annoy_build(below, file.path(dir, paste0(metric, ".ann")), metric = metric,
                         n_trees = 2, seed = 1, n_threads = 1)
    found <- list(self = annoy_search(index, k = 5), query = annoy_search(index, -near, k = 5))
    for (role in names(found)) {
      expect_true(all(is.finite(found[[role]]$distance)), info = paste(metric, role))
    }

    # Just above it, as a reference row or as a query row: refused, naming the row.
    above <- x
    above[3, ] <- over
    expect_error(annoy_build(above, file.path(dir, "over.ann"), metric = metric, n_trees = 2,
                             n_threads = 1),
                 paste0("^Reference matrix ", refused, " \\(row 3\\)$"), class = "torvinex_error",
                 info = metric)
    expect_error(annoy_search(index, rbind(x[1, ], over), k = 5),
                 paste0("^Query matrix ", refused, " \\(query row 2\\)$"),
                 class = "torvinex_error", info = metric)
  }
  expect_false(file.exists(file.path(dir, "over.ann")))
})
