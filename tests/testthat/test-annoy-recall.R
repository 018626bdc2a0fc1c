# annoy_recall(): the share of the exact neighbours a search finds, for
# every metric, for query rows and for the indexed rows.

test_that("recall is 1 when the search is exhaustive, for every metric and both modes", {
  dir <- withr::local_tempdir("api-recall-")
  x <- clustered_points(90, 4, seed = 12)
  query <- clustered_points(30, 4, seed = 13)
  for (metric in names(metric_codes)) {
    index <- annoy_build(x, file.path(dir, paste0(metric, ".ann")), metric = metric,
                         n_trees = 3, seed = 1)
    # A block size that does not divide the rows exercises merging across blocks.
    self <- annoy_recall(index, make_big(x), k = 5, n_sample = 40, search_k = 100000,
                         block_size = 7)
    expect_s3_class(self, "annoy_recall")
    expect_identical(self$recall, 1, label = metric)
    expect_length(self$rows, 40)
    expect_true(self$seconds_per_query >= 0)
    queried <- annoy_recall(index, x, query = query, k = 5, n_sample = 100, search_k = 100000,
                            block_size = 13)
    expect_identical(queried$recall, 1, label = metric)
    expect_identical(queried$n_sample, 30L)
  }
})

test_that("recall falls below 1 for a search that inspects few nodes", {
  dir <- withr::local_tempdir("api-recall-low-")
  x <- matrix(withr::with_seed(4, rnorm(2000 * 8)), 2000, 8)
  index <- annoy_build(x, file.path(dir, "low.ann"), n_trees = 1, seed = 1)
  handle <- annoy_open(index)
  withr::defer(annoy_close(handle))
  low <- withr::with_seed(5, annoy_recall(handle, x, k = 10, n_sample = 50, search_k = 20))
  high <- withr::with_seed(5, annoy_recall(handle, x, k = 10, n_sample = 50, search_k = 100000))
  expect_identical(low$rows, high$rows)
  expect_lt(low$recall, 0.9)
  expect_identical(high$recall, 1)
  expect_equal(low$recall, mean(low$per_query))
  expect_output(print(low), "nearest neighbours found over 50 sampled indexed rows")
  expect_output(print(low), "forest search, search_k: 20,")
})

test_that("a self-search given `ef` walks the graph, and the print names what was measured", {
  x <- clustered_points(400, 5, seed = 3)
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1)
  recall <- function(...) withr::with_seed(2, annoy_recall(index, x, k = 5, n_sample = 30, ...))
  cases <- list(list(args = list(), method = "forest", line = "forest search, search_k: -1 \\(k x trees"),
                list(args = list(ef = 20), method = "graph", line = "graph search, ef: 20,"),
                list(args = list(method = "forest", ef = 20), method = "forest",
                     line = "forest search"))
  for (case in cases) {
    measured <- do.call(recall, case$args)
    expect_identical(measured$method, case$method)
    expect_output(print(measured), case$line)
  }
  expect_identical(recall(ef = 20)$per_query, recall(method = "graph", ef = 20)$per_query)
})

test_that("annoy_knn_recall() measures a kNN result against exact neighbours", {
  x <- clustered_points(300, 4, seed = 8)
  exact <- brute_force_knn(x, x, 6, "euclidean")
  exact <- list(index = t(vapply(seq_len(300), function(i) setdiff(exact$index[i, ], i)[1:5],
                                 integer(5))))
  expect_identical(annoy_knn_recall(exact, x, n_sample = 300)$recall, 1)
  # Every second row's neighbours replaced by far rows: half the rows find none.
  damaged <- exact
  damaged$index[c(TRUE, FALSE), ] <- rev(seq_len(300))[1:5]
  measured <- annoy_knn_recall(damaged, x, n_sample = 300)
  expect_lt(measured$recall, 0.6)
  expect_identical(measured$method, "knn")
  expect_output(print(measured), "of a kNN result")
  # Each row itself first, a subset, a big.matrix: measured on the others.
  with_self <- list(index = cbind(seq_len(300), exact$index))
  expect_identical(annoy_knn_recall(with_self, x, n_sample = 50)$recall, 1)
  rows <- c(5L, 80L, 200L)
  expect_identical(annoy_knn_recall(list(index = exact$index[rows, ]), x, subset = rows)$recall, 1)
  big <- make_big(exact$index, type = "integer")
  expect_identical(annoy_knn_recall(list(index = big), x, n_sample = 40)$recall, 1)
  expect_error(annoy_knn_recall(list(index = exact$index[1:10, ]), x), "must have 300 rows",
               class = "torvinex_error")
  expect_error(annoy_knn_recall(exact$index, x), "`nn` must be a list", class = "torvinex_error")
})
