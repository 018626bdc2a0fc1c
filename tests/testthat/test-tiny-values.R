# Data so small that the library's split planes underflow in single
# precision (it then leaves them unnormalised, or normalises them
# imprecisely) builds, passes the index file's check and searches.

test_that("data of magnitude 1e-21 and 1e-30 builds and searches", {
  set.seed(3)
  base <- matrix(rnorm(400 * 6), ncol = 6)
  # Manhattan distances of such values stay normal floats, so an exhaustive
  # search is exact; euclidean ones square them into subnormals and below.
  cases <- expand.grid(scale = c(1e-21, 1e-30), metric = c("manhattan", "euclidean"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    x <- base * cases$scale[i]
    label <- paste(cases$metric[i], cases$scale[i])
    index <- annoy_build(x, local_index_path(), metric = cases$metric[i], n_trees = 4, seed = 1,
                         graph = FALSE)
    expect_silent(annoy_verify(index))
    found <- annoy_search(index, x[1:20, ], k = 5, search_k = nrow(x) * 4, method = "forest")
    expect_identical(dim(found$index), c(20L, 5L), label = label)
    if (cases$metric[i] == "manhattan") {
      expect_equal(found$index, brute_force_knn(x, x[1:20, ], 5, "manhattan")$index,
                   label = label)
    }
  }
})

test_that("tiny rows among ordinary ones build, and ordinary rows search exactly", {
  set.seed(4)
  x <- rbind(matrix(rnorm(1000 * 6), ncol = 6), matrix(rnorm(100 * 6) * 1e-22, ncol = 6))
  index <- annoy_build(x, local_index_path(), n_trees = 4, seed = 1, graph = TRUE)
  expect_silent(annoy_verify(index))
  found <- annoy_search(index, x[1:20, ], k = 5, search_k = nrow(x) * 4, method = "forest")
  expect_equal(found$index, brute_force_knn(x, x[1:20, ], 5, "euclidean")$index)
})
