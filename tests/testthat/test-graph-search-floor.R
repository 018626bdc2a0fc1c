# A default graph search never answers worse than the forest's default
# search: besides its leaves' items, it is seeded with as many items as that
# search counts (k a tree), from where it looks first, so each of its k
# distances is at most the forest's, on data where the graph alone falls
# short (tight clusters in 32 dimensions, queries away from them or between
# two; in 8 the graph alone already does as well). With 2k such seeds in
# all rather than 5k (5 trees), it answers worse here.

test_that("default graph searches are never worse than the forest's", {
  set.seed(11)
  d <- 32
  centres <- matrix(rnorm(150 * d, sd = 10), 150)
  tight <- centres[rep(1:150, each = 16), ] + matrix(rnorm(2400 * d, sd = 0.3), 2400)
  far <- matrix(rnorm(20 * d, sd = 50), 20)
  pairs <- matrix(sample(20, 200, replace = TRUE), ncol = 2)
  cases <- list(
    random_queries = list(x = tight, q = matrix(rnorm(100 * d, sd = 10), 100)),
    between_clusters = list(x = far[rep(1:20, each = 16), ] + matrix(rnorm(320 * d), 320),
                            q = (far[pairs[, 1], ] + far[pairs[, 2], ]) / 2))
  for (name in names(cases)) {
    index <- annoy_build(cases[[name]]$x, local_index_path(), seed = 1, graph = TRUE)
    graph <- annoy_search(index, cases[[name]]$q, k = 10)
    forest <- annoy_search(index, cases[[name]]$q, k = 10, method = "forest")
    expect_true(all(graph$distance <= forest$distance * (1 + 1e-6)), label = name)
  }
})
