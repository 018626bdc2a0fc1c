# A default graph search never answers worse than the forest's default
# search: its seeds include every item the forest would rank, so each of its
# k distances is at most the forest's, on data where the graph alone falls
# short (tight clusters, queries away from them or between two).

test_that("default graph searches are never worse than the forest's", {
  set.seed(11)
  centres <- matrix(rnorm(150 * 8, sd = 10), 150)
  tight <- centres[rep(1:150, each = 16), ] + matrix(rnorm(2400 * 8, sd = 0.3), 2400)
  far <- matrix(rnorm(20 * 8, sd = 50), 20)
  pairs <- matrix(sample(20, 200, replace = TRUE), ncol = 2)
  cases <- list(
    random_queries = list(x = tight, q = matrix(rnorm(100 * 8, sd = 10), 100)),
    between_clusters = list(x = far[rep(1:20, each = 16), ] + matrix(rnorm(320 * 8), 320),
                            q = (far[pairs[, 1], ] + far[pairs[, 2], ]) / 2))
  for (name in names(cases)) {
    index <- annoy_build(cases[[name]]$x, local_index_path(), seed = 1, graph = TRUE)
    graph <- annoy_search(index, cases[[name]]$q, k = 10)
    forest <- annoy_search(index, cases[[name]]$q, k = 10, method = "forest")
    expect_true(all(graph$distance <= forest$distance * (1 + 1e-6)), label = name)
  }
})
