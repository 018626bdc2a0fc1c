# The graph walk at the extremes of its effort: any `ef` is taken (its
# queues never hold more than the index's items), and a search answers k
# neighbours whenever the index holds k rows, even on duplicated rows.

test_that("any ef, up to the largest integer, searches exactly", {
  set.seed(5)
  x <- matrix(rnorm(300 * 4), ncol = 4)
  index <- annoy_build(x, local_index_path(), n_trees = 4, seed = 1, graph = TRUE)
  found <- annoy_search(index, x[1:3, ], k = 5, ef = .Machine$integer.max)
  expect_equal(found$index, brute_force_knn(x, x[1:3, ], 5, "euclidean")$index)
})
