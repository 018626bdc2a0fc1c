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

test_that("a default graph search answers k neighbours on duplicated rows", {
  set.seed(1)
  base <- matrix(rnorm(60 * 4), ncol = 4)
  x <- base[rep(1:60, each = 20), ]
  index <- annoy_build(x, local_index_path(), seed = 1, graph = TRUE)
  queries <- base[1:40, ] + rnorm(160, sd = 0.01)
  cases <- list(query = list(query = queries, k = 30, rows = 40),
                self = list(query = NULL, k = 30, rows = nrow(x)),
                whole = list(query = queries[1:3, ], k = nrow(x), rows = 3))
  for (name in names(cases)) {
    case <- cases[[name]]
    found <- annoy_search(index, case$query, k = case$k)
    expect_equal(dim(found$index), c(case$rows, case$k), info = name)
    expect_false(anyDuplicated(found$index[1, ]) > 0, info = name)
  }
  # Every row is a copy of its group's first: the nearest 20 of a query are
  # one group whole.
  found <- annoy_search(index, queries, k = 20)
  expect_true(all((found$index - 1) %/% 20 == seq_len(40) - 1))
})
