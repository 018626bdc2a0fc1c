# Refusals of the exported functions: each names the argument, comes from the
# R layer (class "torvinex_error") and happens before any file is written.

test_that("bad arguments are refused with a message naming the argument", {
  dir <- withr::local_tempdir("api-checks-")
  x <- clustered_points(20, 4)
  index <- annoy_build(x, file.path(dir, "good.ann"), n_trees = 2, seed = 1)
  with_na <- x
  with_na[3, 2] <- NA
  path <- file.path(dir, "new.ann")
  double_out <- bigmemory::big.matrix(20, 2, type = "double")
  integer_out <- bigmemory::big.matrix(20, 2, type = "integer")
  short_out <- bigmemory::big.matrix(19, 2, type = "integer")
  handle <- annoy_open(index)
  withr::defer(annoy_close(handle))

  cases <- list(
    list(function() annoy_build(x, path, metric = "hamming"),
         '`metric` must be one of "euclidean", "angular", "manhattan", "dot"'),
    list(function() annoy_build(x, path, metric = 1), "`metric` must be one of"),
    list(function() annoy_build(x, path, n_trees = 0), "`n_trees` must be -1 or a positive whole number"),
    list(function() annoy_build(x, path, n_trees = 2.5), "`n_trees` must be -1 or a positive whole number"),
    list(function() annoy_build(x, path, seed = "7"), "`seed` must be NULL or a whole number"),
    list(function() annoy_build(x, path, seed = 2^40), "`seed` must be NULL or a whole number"),
    list(function() annoy_build(x, path, block_size = 0), "`block_size` must be a positive whole number"),
    list(function() annoy_build(x, path, verbose = NA), "`verbose` must be TRUE or FALSE"),
    list(function() annoy_build(x, c(path, path)), "`path` must be a single non-empty character string"),
    list(function() annoy_build(x, file.path(dir, "absent", "i.ann")), "`path` is in a directory that does not exist"),
    list(function() annoy_build(x, dir), "`path` names a directory"),
    list(function() annoy_build(with_na, path), "`x` must not contain missing or infinite values"),
    list(function() annoy_build(list(x), path), "`x` must be a big.matrix, a big.matrix.descriptor"),
    list(function() annoy_build(data.frame(x, label = "a"), path), "`x` data frame must have numeric columns only; column `label`"),
    list(function() annoy_build(file.path(dir, "none.desc"), path), "`x` descriptor file does not exist"),
    list(function() annoy_build(x[0, , drop = FALSE], path), "`x` must have at least one row and one column"),
    list(function() annoy_search(index, x, k = 0), "`k` must be a positive whole number"),
    list(function() annoy_search(index, x, k = NA), "`k` must be a positive whole number"),
    list(function() annoy_search(index, x, k = 21), "`k` must be at most 20, the number of indexed rows"),
    list(function() annoy_search(index, k = 20), "`k` must be at most 19, the number of indexed rows other than the row itself"),
    list(function() annoy_search(handle, k = 20), "`k` must be at most 19"),
    list(function() annoy_search(index, x, search_k = 0), "`search_k` must be -1 or a positive whole number"),
    list(function() annoy_search(index, x, block_size = -1), "`block_size` must be a positive whole number"),
    list(function() annoy_search(index, x[, 1:3]), "`query` must have 4 columns, the dimension of the index \\(it has 3\\)"),
    list(function() annoy_search(index, with_na), "`query` must not contain missing or infinite values"),
    list(function() annoy_search(index, x[1, 1:3]), "`query` vector must have 4 values"),
    list(function() annoy_search(index, x, k = 2, index_out = double_out), '`index_out` must be a big.matrix of type "integer"'),
    list(function() annoy_search(index, x, k = 2, index_out = short_out), "`index_out` must have 20 rows \\(one per query\\) and 2 columns"),
    list(function() annoy_search(index, x, k = 3, index_out = integer_out), "`index_out` must have 20 rows"),
    list(function() annoy_search(index, x, k = 2, index_out = integer_out, distance_out = integer_out),
         '`distance_out` must be a big.matrix of type "double"'),
    list(function() annoy_search(index, x, k = 2, distance_out = double_out), "`distance_out` can only be given together with `index_out`"),
    list(function() annoy_search(index, x, k = 2, index_out = "out"), "`index_out` descriptor file does not exist"),
    list(function() annoy_search(42, x), "`index` must be an index from annoy_build\\(\\) or annoy_index\\(\\)"),
    list(function() annoy_search(file.path(dir, "none.ann"), x), "the index file .*none.ann does not exist"),
    list(function() annoy_open(index, prefault = "yes"), "`prefault` must be TRUE or FALSE"),
    list(function() annoy_close(index), "`handle` must be a handle from annoy_open\\(\\)"),
    list(function() annoy_is_loaded(NULL), "`handle` must be a handle from annoy_open\\(\\)"),
    list(function() annoy_index(path), "the index file .*new.ann does not exist"),
    list(function() annoy_knn(x, k = 20), "`k` must be at most 19"),
    list(function() annoy_knn(x, k = 2, index_out = short_out), "`index_out` must have 20 rows"),
    list(function() annoy_build(x), "`path` is missing: give the file to write the index to"),
    list(function() annoy_knn(x[1, , drop = FALSE], k = 1),
         "`x` must have at least two rows to find neighbours among them \\(it has 1\\)"),
    list(function() annoy_knn(x, k = 2, subset = c(1, 21)), "`subset` must hold row numbers of the index, from 1 to 20"),
    list(function() annoy_knn(x, k = 2, subset = 1:3, refine = TRUE), "`subset` cannot be combined with `refine`"),
    list(function() annoy_knn(x, k = 2, subset = 1:5, index_out = integer_out), "`index_out` must have 5 rows"),
    list(function() annoy_recall(index, x[-1, ]), "`x` must be the indexed matrix: 20 rows and 4 columns"),
    list(function() annoy_recall(index, x, n_sample = 0), "`n_sample` must be a positive whole number"),
    list(function() annoy_recall(index, x, block_size = 1.5), "`block_size` must be a positive whole number")
  )
  for (case in cases) {
    expect_error(case[[1]](), case[[2]], class = "torvinex_error")
  }
  # Nothing was written by a refused call: only the good index, its record and lock file.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("good.ann", "good.ann.meta", "good.ann.lock", "good.ann.graph"))
})
