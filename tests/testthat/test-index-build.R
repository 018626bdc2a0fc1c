# Building an index file: the items each metric's file holds for double and
# float storage, values beyond single precision, references too large for
# 32-bit item numbers, and sub-matrices of separated storage.

# The build's error message, or NA when it succeeds.
build_failure <- function(...) {
  tryCatch({
    build_index(...)
    NA_character_
  }, error = conditionMessage)
}

# `x` as a big.matrix (see make_big); bigmemory's warning that doubles are
# rounded to floats is expected here.
big_of <- function(x, type = "double", layout = "contiguous", envir = parent.frame()) {
  suppressWarnings(make_big(x, type = type, layout = layout, envir = envir))
}

# `x` rounded to single precision (as.single only marks a double).

annoy_classes <- list(RcppAnnoy::AnnoyEuclidean, RcppAnnoy::AnnoyAngular,
                      RcppAnnoy::AnnoyManhattan, RcppAnnoy::AnnoyDotProduct)

# The item vectors of the index file at `path`, one row per item, as
# RcppAnnoy's own index class for `metric` reads them.
indexed_items <- function(path, n_dim, metric = 1L) {
  index <- annoy_classes[[metric]]$new(n_dim)
  index$load(path)
  on.exit(index$unload())
  items <- lapply(seq_len(index$getNItems()) - 1L, function(i) index$getItemsVector(i))
  matrix(unlist(items), nrow = length(items), byrow = TRUE)
}

# A sub-matrix with row and column offsets into a larger matrix stored in
# separated columns.
separated_view <- function(x, type) {
  outer <- bigmemory::big.matrix(nrow(x) + 4, ncol(x) + 2, type = type, separated = TRUE,
                                 init = 999)
  suppressWarnings(outer[2 + seq_len(nrow(x)), 1 + seq_len(ncol(x))] <- x)
  bigmemory::sub.big.matrix(outer, firstRow = 3, lastRow = nrow(x) + 2, firstCol = 2,
                            lastCol = ncol(x) + 1)
}

test_that("each metric's file holds every row as an item in single precision, from either storage", {
  fixtures <- list(one_by_one = matrix(0.3, 1, 1), points = clustered_points(30, 5, seed = 2))
  for (name in names(fixtures)) {
    x <- fixtures[[name]]
    expected <- to_single_precision(x)
    for (metric in metric_codes) {
      for (type in c("double", "float")) {
        label <- paste(name, names(metric_codes)[metric_codes == metric], type)
        path <- local_index_path()
        built <- build_index(big_of(x, type = type), path, metric = metric, n_trees = -1L)
        expect_identical(built, list(n_ref = nrow(x), n_dim = ncol(x)), label = label)
        expect_identical(indexed_items(path, ncol(x), metric), expected, label = label)
      }
    }
  }
})

test_that("values beyond single precision are refused like infinite ones, and -0 stays -0", {
  x <- clustered_points(8, 2, seed = 3)
  x[4, 1] <- -0
  path <- local_index_path()
  expect_identical(build_index(make_big(x), path), list(n_ref = 8L, n_dim = 2L))
  expect_identical(1 / indexed_items(path, 2L)[4, 1], -Inf)
  for (value in c(1e39, -1e300)) {
    beyond <- x
    beyond[2, 1] <- value
    expect_error(build_index(make_big(beyond), local_index_path()),
                 "Reference matrix contains non-finite values", fixed = TRUE)
    query <- x[1:2, ]
    query[2, 2] <- value
    expect_error(search_index(path, 8L, 2L, query = query),
                 "Query matrix contains non-finite values", fixed = TRUE)
  }
})

test_that("a reference with 2^31 rows or columns is refused before its rows are read", {
  dir <- withr::local_tempdir("huge-")
  # Sparse backing files: nothing is written unless the build reads the rows.
  tall <- bigmemory::filebacked.big.matrix(2^31, 1, type = "float", backingfile = "tall.bin",
                                           descriptorfile = "tall.desc", backingpath = dir)
  wide <- bigmemory::filebacked.big.matrix(1, 2^31, type = "float", backingfile = "wide.bin",
                                           descriptorfile = "wide.desc", backingpath = dir)
  # A path that cannot be opened, so a build that skipped the check stops at once.
  path <- file.path(dir, "missing", "index.ann")
  expect_identical(build_failure(tall, path),
                   "Reference matrix has too many rows for the Annoy backend")
  expect_identical(build_failure(wide, path),
                   "Reference matrix has too many columns for the Annoy backend")
})

test_that("a sub-matrix of separated columns gives the file of its values stored plainly", {
  x <- to_single_precision(clustered_points(40, 3, seed = 9))
  expected <- local_index_path()
  build_index(make_big(x), expected)
  for (type in c("double", "float")) {
    path <- local_index_path()
    expect_identical(build_index(separated_view(x, type), path), list(n_ref = 40L, n_dim = 3L),
                     label = type)
    expect_identical(md5(path), md5(expected), label = type)
  }
})
