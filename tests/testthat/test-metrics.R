# Metric names: "cosine" as the angular index reporting 1 - cos,
# "correlation" as that index over centred rows, refusals that name the
# metric a misspelt name stands for, and dot searches at every scale.

test_that("a misspelt metric is refused with the name it stands for", {
  dir <- withr::local_tempdir("metrics-names-")
  x <- clustered_points(20, 3)
  names_listed <- paste0('`metric` must be one of "euclidean", "angular", "manhattan", "dot", ',
                         '"cosine", "correlation"')
  cases <- list(
    list("Euclidean", 'did you mean "euclidean"\\?$'),
    list("euclidian", 'did you mean "euclidean"\\?$'),
    list("manhatten", 'did you mean "manhattan"\\?$'),
    list("cos", 'did you mean "cosine"\\?$'),
    list("ANGULAR", 'did you mean "angular"\\?$'),
    list("corr", 'did you mean "correlation"\\?$'),
    list("l2", '"correlation"$'),
    list("hamming", '"correlation"$'),
    list(NA_character_, '"correlation"$'),
    list(2, '"correlation"$'),
    list(c("dot", "dot"), '"correlation"$')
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
  figures <- paste(utils::capture.output(print(cases)), collapse = "\n")
  expect_true(all(cases$data >= 0.75), info = figures)
  expect_true(all(abs(cases$data - cases$data[1]) <= 0.05), info = figures)
  expect_identical(cases$query, cases$data)
})

# Counts with a level and a spread of their own in each row, as expression
# data have: their correlations differ from their cosines.
count_rows <- function(n, n_dim, seed) {
  withr::with_seed(seed, {
    profiles <- matrix(rpois(4 * n_dim, 20), 4, n_dim)
    rows <- profiles[sample.int(4, n, replace = TRUE), , drop = FALSE] * sample(1:3, n, TRUE)
    rows + sample(0:30, n, TRUE) + matrix(rpois(n * n_dim, 2), n, n_dim)
  })
}

test_that("correlation reports 1 - cor() for every input layout and query form", {
  local_float_casts()
  dir <- withr::local_tempdir("metrics-correlation-")
  x <- count_rows(60, 6, seed = 1)
  query <- count_rows(7, 6, seed = 2)
  exact <- 1 - cor(t(query), t(x))
  expected_index <- annoy_build(x, file.path(dir, "dense.ann"), metric = "correlation",
                                n_trees = 4, seed = 3, n_threads = 1)
  found <- annoy_search(expected_index, query, k = 5, search_k = 100000)
  by_rank <- t(apply(exact, 1, order))[, 1:5]
  expect_identical(found$index, by_rank)
  # 1 - cos in single precision: to within 1e-6 of 1 - r, however small.
  expect_lt(max(abs(found$distance - t(sapply(1:7, function(i) exact[i, by_rank[i, ]])))),
            1e-6)
  # Not the cosine of the rows as they stand.
  cosine <- annoy_search(annoy_build(x, file.path(dir, "cosine.ann"), metric = "cosine",
                                     n_trees = 4, seed = 3, n_threads = 1),
                         query, k = 5, search_k = 100000)
  expect_true(all(abs(cosine$distance - found$distance) > 1e-3))

  inputs <- list(data_frame = as.data.frame(x))
  for (layout in big_layouts) inputs[[layout]] <- make_big(x, layout = layout)
  inputs$float <- make_big(x, type = "float")
  queries <- list(big = make_big(query), float = make_big(query, type = "float"),
                  separated = make_big(query, layout = "separated"))
  for (name in names(inputs)) {
    index <- annoy_build(inputs[[name]], file.path(dir, "other.ann"), metric = "correlation",
                         n_trees = 4, seed = 3, n_threads = 1)
    expect_identical(md5(index$path), md5(expected_index$path), label = name)
  }
  for (name in names(queries)) {
    expect_identical(annoy_search(expected_index, queries[[name]], k = 5, search_k = 100000),
                     found, label = name)
  }
  # Whatever the thread count, and through the forest alone.
  expect_identical(annoy_search(expected_index, query, k = 5, search_k = 100000, n_threads = 3),
                   found)
  forest <- annoy_search(expected_index, query, k = 5, search_k = 100000, method = "forest")
  expect_identical(forest$index, found$index)
  expect_lt(max(abs(forest$distance - found$distance)), 1e-6)
})

test_that("an FBM read through its own file is centred as a big.matrix is", {
  skip_if_not_installed("bigstatsr")
  # bigstatsr's file functions make the directory "ff" in R's
  # temporary directory as they load.
  if (!dir.exists(file.path(tempdir(), "ff"))) {
    withr::defer(unlink(file.path(tempdir(), "ff"), recursive = TRUE), teardown_env())
  }
  dir <- withr::local_tempdir("metrics-fbm-")
  x <- count_rows(30, 5, seed = 3)
  query <- count_rows(4, 5, seed = 4)
  fbm <- function(m) bigstatsr::as_FBM(m, type = "unsigned short",
                                       backingfile = tempfile("fbm-", tmpdir = dir))
  dense <- annoy_build(x, file.path(dir, "dense.ann"), metric = "correlation", n_trees = 3,
                       seed = 2, n_threads = 1)
  from_file <- annoy_build(fbm(x), file.path(dir, "fbm.ann"), metric = "correlation",
                           n_trees = 3, seed = 2, n_threads = 1)
  expect_identical(md5(from_file$path), md5(dense$path))
  expect_identical(annoy_search(dense, fbm(query), k = 3), annoy_search(dense, query, k = 3))
})

test_that("correlation kNN and recall measure against 1 - cor()", {
  x <- count_rows(80, 5, seed = 4)
  between <- 1 - cor(t(x))
  diag(between) <- Inf
  nearest <- t(apply(between, 1, order))[, 1:4]
  knn <- annoy_knn(x, k = 4, metric = "correlation", n_trees = 8, seed = 1, search_k = 100000)
  expect_identical(knn$index, nearest)
  expect_lt(max(abs(knn$distance - t(sapply(1:80, function(i) between[i, nearest[i, ]])))),
            1e-6)
  expect_identical(withr::with_seed(1, annoy_knn_recall(knn, x, metric = "correlation",
                                                        n_sample = 30))$recall, 1)
  # Neighbours by cosine are not neighbours by correlation.
  expect_lt(withr::with_seed(1, annoy_knn_recall(knn, x, metric = "cosine",
                                                 n_sample = 30))$recall, 0.9)

  index <- annoy_build(x, local_index_path(), metric = "correlation", n_trees = 8, seed = 1)
  query <- count_rows(10, 5, seed = 5)
  expect_identical(withr::with_seed(1, annoy_recall(index, x, query, k = 4, n_sample = 10,
                                                    search_k = 100000))$recall, 1)
})

test_that("a correlation index reopens as one, and as nothing else", {
  dir <- withr::local_tempdir("metrics-correlation-record-")
  x <- count_rows(40, 4, seed = 6)
  query <- count_rows(3, 4, seed = 7)
  paths <- c(one = file.path(dir, "one.ann"), shards = file.path(dir, "shards.ann"))
  built <- list(one = annoy_build(x, paths[["one"]], metric = "correlation", n_trees = 4,
                                  seed = 1, n_threads = 1),
                shards = annoy_build(x, paths[["shards"]], metric = "correlation", n_trees = 4,
                                     seed = 1, n_threads = 1, shards = 2))
  exact <- 1 - cor(t(query), t(x))
  for (name in names(paths)) {
    reopened <- annoy_index(paths[[name]])
    expect_identical(reopened$metric, "correlation", label = name)
    expect_identical(annoy_index(paths[[name]], metric = "correlation"), reopened, label = name)
    for (other in c("angular", "cosine")) {
      expect_error(annoy_index(paths[[name]], metric = other),
                   paste0('uses metric "correlation", not "', other, '"'),
                   class = "torvinex_error", label = paste(name, other))
    }
    found <- annoy_search(reopened, query, k = 3, search_k = 100000)
    expect_lt(max(abs(found$distance - t(sapply(1:3, function(i) exact[i, found$index[i, ]])))),
              1e-6, label = name)
    expect_identical(found$index, t(apply(exact, 1, order))[, 1:3], label = name)
  }
})

test_that("a constant row is at correlation distance 1 from every row", {
  x <- count_rows(30, 5, seed = 8)
  x[4, ] <- 7
  x[9, ] <- -2
  index <- annoy_build(x, local_index_path(), metric = "correlation", n_trees = 4, seed = 1,
                       n_threads = 1)
  # A constant query, and the constant rows' own neighbours.
  found <- annoy_search(index, rbind(rep(3, 5), x[4, ]), k = 30, search_k = 100000)
  expect_equal(found$distance, matrix(1, 2, 30), tolerance = 1e-6)
  self <- annoy_search(index, k = 29, search_k = 100000)
  expect_equal(self$distance[c(4, 9), ], matrix(1, 2, 29), tolerance = 1e-6)
  # Every other row has both constant rows at distance 1.
  others <- setdiff(1:30, c(4, 9))
  at_constant <- vapply(others, function(i) self$distance[i, match(c(4, 9), self$index[i, ])],
                        numeric(2))
  expect_equal(at_constant, matrix(1, 2, 28), tolerance = 1e-6)
})
