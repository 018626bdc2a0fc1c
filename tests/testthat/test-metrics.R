# Metric names: "cosine" as the angular index reporting 1 - cos, and
# refusals that name the metric a misspelt name stands for.

test_that("a misspelt metric is refused with the name it stands for", {
  dir <- withr::local_tempdir("metrics-names-")
  x <- clustered_points(20, 3)
  names_listed <- '`metric` must be one of "euclidean", "angular", "manhattan", "dot", "cosine"'
  cases <- list(
    list("Euclidean", 'did you mean "euclidean"\\?$'),
    list("euclidian", 'did you mean "euclidean"\\?$'),
    list("manhatten", 'did you mean "manhattan"\\?$'),
    list("cos", 'did you mean "cosine"\\?$'),
    list("ANGULAR", 'did you mean "angular"\\?$'),
    list("l2", '"cosine"$'),
    list("hamming", '"cosine"$'),
    list(NA_character_, '"cosine"$'),
    list(2, '"cosine"$'),
    list(c("dot", "dot"), '"cosine"$')
  )
  for (case in cases) {
    for (call in list(function() annoy_build(x, file.path(dir, "x.ann"), metric = case[[1]]),
                      function() annoy_knn(x, k = 2, metric = case[[1]]))) {
      message <- error_message(call())
      expect_match(message, names_listed, fixed = TRUE, label = case[[1]])
      expect_match(message, case[[2]], label = case[[1]])
    }
  }
  expect_length(list.files(dir), 0)
})

test_that("cosine builds the angular index, is recorded as cosine and reports 1 - cos", {
  dir <- withr::local_tempdir("metrics-cosine-")
  x <- clustered_points(50, 4, seed = 2)
  query <- clustered_points(8, 4, seed = 3)
  angular <- annoy_build(x, file.path(dir, "angular.ann"), metric = "angular", n_trees = 4,
                         seed = 1, n_threads = 1)
  cosine <- annoy_build(x, file.path(dir, "cosine.ann"), metric = "cosine", n_trees = 4,
                        seed = 1, n_threads = 1)
  expect_identical(md5(cosine$path), md5(angular$path))
  expect_identical(cosine$metric, "cosine")
  expect_identical(annoy_index(cosine$path, metric = "cosine"), cosine)

  unit <- function(m) m / sqrt(rowSums(m^2))
  exact <- 1 - tcrossprod(unit(query), unit(x))
  found <- annoy_search(cosine, query, k = 5, search_k = 100000)
  by_angle <- annoy_search(angular, query, k = 5, search_k = 100000)
  expect_identical(found$index, by_angle$index)
  expect_equal(found$distance, by_angle$distance^2 / 2, tolerance = 1e-6)
  expect_equal(found$distance, t(sapply(1:8, function(i) exact[i, found$index[i, ]])),
               tolerance = 1e-5)

  handle <- annoy_open(cosine)
  withr::defer(annoy_close(handle))
  expect_identical(annoy_search(handle, query, k = 5, search_k = 100000), found)
  self <- annoy_search(handle, k = 3, search_k = 100000)
  expect_identical(annoy_knn(x, k = 3, metric = "cosine", n_trees = 4, seed = 1,
                             search_k = 100000, refine = FALSE), self)
  nn <- bigmemory::big.matrix(50, 3, type = "integer")
  dist <- bigmemory::big.matrix(50, 3, type = "double")
  annoy_search(cosine, k = 3, search_k = 100000, index_out = nn, distance_out = dist)
  expect_identical(dist[, ], self$distance)
  expect_identical(annoy_recall(cosine, x, k = 3, n_sample = 20, search_k = 100000)$recall, 1)

  # A refined graph reports 1 - cos too, in R matrices and in big.matrix outputs.
  refined <- annoy_refine(handle, annoy_search(handle, k = 3, search_k = 20), seed = 1)
  between_rows <- 1 - tcrossprod(unit(x))
  expect_equal(refined$distance,
               t(sapply(1:50, function(i) between_rows[i, refined$index[i, ]])), tolerance = 1e-5)
  nn[, ] <- annoy_search(handle, k = 3, search_k = 20)$index
  annoy_refine(handle, list(index = nn, distance = dist), seed = 1)
  expect_identical(dist[, ], refined$distance)
})

test_that("dot searches at default effort find as many neighbours at every scale", {
  # Rows of one shape at scales whose inner products differ by up to 1e16.
  x <- withr::with_seed(21, matrix(rnorm(2000 * 8), 2000, 8))
  query <- withr::with_seed(22, matrix(rnorm(40 * 8), 40, 8))
  recall <- function(found, exact) {
    mean(vapply(seq_len(nrow(found)), function(i) length(intersect(found[i, ], exact[i, ])),
                numeric(1))) / ncol(found)
  }
  cases <- data.frame(scale = c(1, 1e-3, 1e-8))
  for (i in seq_len(nrow(cases))) {
    s <- cases$scale[i]
    index <- annoy_build(x * s, local_index_path(), metric = "dot", seed = 3, n_threads = 2)
    exact <- brute_force_knn(x * s, query * s, 10, "dot")$index
    cases$data[i] <- recall(annoy_search(index, query * s, k = 10)$index, exact)
    # A query's own scale does not matter either: inner products rank alike.
    cases$query[i] <- recall(annoy_search(index, query, k = 10)$index, exact)
  }
  expect_true(all(cases$data >= 0.75), info = paste(format(cases), collapse = "\n"))
  expect_true(all(abs(cases$data - cases$data[1]) <= 0.05),
              info = paste(format(cases), collapse = "\n"))
  expect_identical(cases$query, cases$data)
})
