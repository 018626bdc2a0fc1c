# method = "exact": every row measured, over an index's items
# (annoy_search()) or over the rows of a matrix without an index
# (annoy_knn()), ties going to the lower row, the same for every thread
# count; and the recalls that measure against it.

# Rows of small whole numbers, among which many pairs lie at exactly the
# same distance, and a few duplicated rows.
tied_points <- function(n, n_dim, seed) {
  x <- withr::with_seed(seed, matrix(sample(-2:2, n * n_dim, replace = TRUE), n, n_dim))
  x[n - 0:2, ] <- x[1:3, ]
  x
}

# Random rows with duplicates: ties only between equal rows, as every
# metric computes them alike.
duplicated_points <- function(n, n_dim, seed) {
  x <- withr::with_seed(seed, matrix(rnorm(n * n_dim), n, n_dim))
  x[n - 0:4, ] <- x[c(1, 1, 2, 3, 3), ]
  x
}

# The brute-force neighbours of `metric`, cosine as 1 - cos from the angular ones.
expected_knn <- function(reference, query, k, metric, exclude_self = FALSE) {
  found <- brute_force_knn(reference, query, k, if (metric == "cosine") "angular" else metric,
                           exclude_self)
  if (metric == "cosine") found$distance <- found$distance^2 / 2
  found
}

expect_same_knn <- function(found, expected) {
  expect_identical(found$index, expected$index)
  expect_equal(found$distance, expected$distance, tolerance = 1e-5)
}

test_that("exact kNN of a matrix equals brute force for every metric and row layout", {
  cases <- list(
    list(x = tied_points(70, 4, 1), metrics = c("euclidean", "manhattan", "dot")),
    list(x = duplicated_points(70, 5, 2),
         metrics = c("euclidean", "angular", "manhattan", "dot", "cosine"))
  )
  layouts <- list(
    matrix = function(x) x,
    contiguous = function(x) make_big(x, envir = parent.frame(2)),
    filebacked = function(x) make_big(x, layout = "filebacked", envir = parent.frame(2)),
    float = function(x) suppressWarnings(make_big(x, type = "float", envir = parent.frame(2))),
    submatrix = function(x) make_big(x, layout = "submatrix", envir = parent.frame(2))
  )
  for (case in cases) {
    for (metric in case$metrics) {
      expected <- expected_knn(case$x, case$x, 6, metric, exclude_self = TRUE)
      for (layout in names(layouts)) {
        rows <- layouts[[layout]](case$x)
        found <- annoy_knn(rows, k = 6, metric = metric, method = "exact", n_threads = 1)
        expect_same_knn(found[c("index", "distance")], expected)
        expect_identical(annoy_knn(rows, k = 6, metric = metric, method = "exact",
                                   n_threads = 3, block_size = 9)[c("index", "distance")],
                         found[c("index", "distance")])
      }
    }
  }
})

test_that("exact searches of an index's items equal brute force, by item and by query row", {
  x <- duplicated_points(90, 6, 3)
  queries <- rbind(x[c(4, 1, 88), ], withr::with_seed(4, matrix(rnorm(30), 5, 6)))
  for (metric in c("euclidean", "angular", "manhattan", "dot", "cosine")) {
    index <- annoy_build(x, local_index_path(), metric = metric, n_trees = 2, seed = 1)
    expect_same_knn(annoy_search(index, k = 5, method = "exact"),
                    expected_knn(x, x, 5, metric, exclude_self = TRUE))
    by_query <- annoy_search(index, queries, k = 5, method = "exact", n_threads = 1)
    expect_same_knn(by_query, expected_knn(x, queries, 5, metric))
    expect_identical(annoy_search(index, queries, k = 5, method = "exact", n_threads = 3,
                                  block_size = 7),
                     by_query)
    # The exact neighbours of items are those of the same rows without an index.
    expect_identical(annoy_search(index, k = 5, method = "exact", n_threads = 3),
                     annoy_knn(x, k = 5, metric = metric, method = "exact", n_threads = 2))
  }
})

test_that("exact searches of an index in shards equal brute force in global rows", {
  # Rows 86-90 repeat rows 1, 1, 2, 3 and 3, in other shards than theirs:
  # ties across shards go to the lower row.
  x <- duplicated_points(90, 6, 3)
  queries <- rbind(x[c(4, 1, 88), ], withr::with_seed(4, matrix(rnorm(30), 5, 6)))
  for (metric in c("euclidean", "angular", "manhattan", "dot", "cosine")) {
    own <- expected_knn(x, x, 5, metric, exclude_self = TRUE)
    by_query <- expected_knn(x, queries, 5, metric)
    for (layout in names(index_layouts)) {
      label <- paste(metric, layout)
      index <- local_layout_index(x, index_layouts[[layout]], metric = metric, n_trees = 2,
                                  seed = 1)
      found <- annoy_search(index, k = 5, method = "exact", n_threads = 1)
      expect_identical(found$index, own$index, label = label)
      expect_equal(found$distance, own$distance, tolerance = 1e-5, label = label)
      expect_identical(annoy_search(index, k = 5, method = "exact", n_threads = 3,
                                    block_size = 7), found, label = label)
      queried <- annoy_search(index, queries, k = 5, method = "exact")
      expect_identical(queried$index, by_query$index, label = label)
      expect_equal(queried$distance, by_query$distance, tolerance = 1e-5, label = label)
      # annoy_knn() takes an index in shards as its rows.
      if (!is.null(index_layouts[[layout]])) {
        expect_identical(annoy_knn(index, k = 5, method = "exact")[c("index", "distance")],
                         found, label = label)
      }
    }
  }
})

test_that("exact searches of an index in shards take subset, include_self and outputs", {
  x <- tied_points(80, 3, 5)
  everything <- annoy_search(annoy_build(x, local_index_path(), n_trees = 2, seed = 1), k = 4,
                             method = "exact")
  rows <- c(80L, 2L, 41L, 2L)
  for (shards in index_layouts[-1]) {
    index <- local_layout_index(x, shards, n_trees = 2, seed = 1)
    expect_identical(annoy_search(index, k = 4, method = "exact", subset = rows),
                     lapply(everything, function(m) m[rows, , drop = FALSE]))
    handle <- annoy_open(index)
    with_self <- annoy_search(handle, k = 5, method = "exact", include_self = TRUE)
    annoy_close(handle)
    expect_identical(with_self$index, cbind(seq_len(80), everything$index))
    expect_identical(with_self$distance, cbind(0, everything$distance))
    nn <- make_big(matrix(0L, 4, 4), type = "integer", layout = "filebacked")
    dist <- make_big(matrix(0, 4, 4), layout = "filebacked")
    returned <- withVisible(annoy_search(index, k = 4, method = "exact", subset = rows,
                                         index_out = nn, distance_out = dist))
    expect_false(returned$visible)
    expect_identical(nn[, ], everything$index[rows, ])
    expect_identical(dist[, ], everything$distance[rows, ])
  }
})

test_that("exact searches take subset, include_self and file-backed outputs", {
  x <- tied_points(80, 3, 5)
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1)
  everything <- annoy_search(index, k = 4, method = "exact")
  rows <- c(80L, 2L, 41L, 2L)
  expect_identical(annoy_search(index, k = 4, method = "exact", subset = rows),
                   lapply(everything, function(m) m[rows, , drop = FALSE]))
  with_self <- annoy_knn(x, k = 5, method = "exact", include_self = TRUE)
  expect_identical(with_self$index, cbind(seq_len(80), everything$index))
  expect_identical(with_self$distance, cbind(0, everything$distance))

  nn <- make_big(matrix(0L, 4, 4), type = "integer", layout = "filebacked")
  dist <- make_big(matrix(0, 4, 4), layout = "filebacked")
  returned <- withVisible(annoy_knn(make_big(x, layout = "filebacked"), k = 4, method = "exact",
                                    subset = rows, index_out = nn, distance_out = dist))
  expect_false(returned$visible)
  expect_identical(nn[, ], everything$index[rows, ])
  expect_identical(dist[, ], everything$distance[rows, ])
})

test_that("an exact search of more query rows than a pass takes equals brute force", {
  # 8,300 queries take two passes over the reference.
  reference <- withr::with_seed(6, matrix(rnorm(300 * 2), 300, 2))
  queries <- withr::with_seed(7, matrix(rnorm(8300 * 2), 8300, 2))
  index <- annoy_build(reference, local_index_path(), n_trees = 1, seed = 1)
  found <- annoy_search(index, queries, k = 3, method = "exact", n_threads = 3)
  single <- to_single_precision(reference)
  squared <- outer(rowSums(to_single_precision(queries)^2), rowSums(single^2), "+") -
    2 * tcrossprod(to_single_precision(queries), single)
  nearest <- t(apply(squared, 1, function(d) order(d)[1:3]))
  expect_identical(found$index, nearest)
  expect_identical(annoy_search(index, queries, k = 3, method = "exact", n_threads = 1), found)
})

test_that("the recalls measure against the exact search, ties by row", {
  # Rows 2 and 3 differ below single precision: the index holds them equal,
  # so both searches rank row 2, the lower, first for row 1.
  apart <- rbind(c(0, 0), c(1 + 1e-12, 0), c(1, 0), c(5, 5), c(6, 5), c(9, 0))
  for (x in list(apart, tied_points(150, 3, 8))) {
    index <- annoy_build(x, local_index_path(), n_trees = 4, seed = 2, graph = FALSE)
    # The forest searched exhaustively ranks ties by row as the exact search does.
    expect_identical(annoy_recall(index, x, k = 1, n_sample = nrow(x), search_k = 1e5)$recall,
                     1)
    nn <- annoy_knn(x, k = 1, method = "exact")
    expect_identical(annoy_knn_recall(nn, x, n_sample = nrow(x))$recall, 1)
    expect_identical(annoy_knn_recall(nn, make_big(x), n_sample = nrow(x))$recall, 1)
  }
  expect_identical(annoy_knn(apart, k = 1, method = "exact")$index[1:3], c(2L, 3L, 2L))
})

test_that("exact searches refuse what they cannot do, naming it", {
  x <- tied_points(40, 3, 9)
  expect_error(annoy_knn(x, k = 3, method = "exact", refine = TRUE), "refine")
  expect_error(annoy_knn(x, k = 3, method = "exact", shards = 2), "shards")
  sharded <- annoy_build(x, local_shards_path(), n_trees = 2, seed = 1, shards = 2)
  expect_error(annoy_search(sharded, k = 3, method = "exact", parallel = TRUE), "parallel",
               class = "torvinex_error")
  expect_error(annoy_knn(x, k = 3, method = "nearest"), "method")
  bad <- make_big(x)
  bad[33, 2] <- NA
  expect_error(annoy_knn(bad, k = 3, method = "exact"), "non-finite values \\(row 33\\)")
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1)
  query <- make_big(x[1:5, ])
  query[4, 1] <- NA
  expect_error(annoy_search(index, query, k = 3, method = "exact"), "query row 4")
})

test_that("rows scattered over a file-backed matrix, read a few at a time, answer as in memory", {
  # The rows of `subset` lie far apart in a file-backed matrix: they are read
  # in several groups, with the pages given back in between.
  x <- withr::with_seed(11, matrix(rnorm(60000 * 32), 60000, 32))
  rows <- c(60000L, seq(1L, 59000L, by = 2950L), 2951L)
  filed <- make_big(x, layout = "filebacked")
  # Searched first, so that no node memory of an earlier search is met again.
  found <- lapply(c(1, 3), function(n_threads) {
    annoy_knn(filed, k = 5, method = "exact", subset = rows, n_threads = n_threads)
  })
  expected <- annoy_knn(x, k = 5, method = "exact", subset = rows, n_threads = 1)
  for (by_threads in found) {
    expect_identical(by_threads[c("index", "distance")], expected[c("index", "distance")])
  }
  filed[rows[20], 7] <- NaN
  expect_error(annoy_knn(filed, k = 5, method = "exact", subset = rows),
               sprintf("non-finite values \\(row %d\\)", rows[20]))
})
