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
  expect_output(print(low), "nearest neighbours found over 50 sampled rows")
})
