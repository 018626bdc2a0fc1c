# annoy_search(eligible = ): only eligible rows answered, whether the graph
# is walked (through rows that are not eligible) or every eligible row is
# measured; small sets searched exactly.

# Mean over rows of the share of each row's `expected` neighbours found.
row_recall <- function(found, expected) {
  mean(vapply(seq_len(nrow(found)), function(i) {
    length(intersect(found[i, ], expected[i, ])) / ncol(found)
  }, numeric(1)))
}

test_that("exact searches of eligible rows equal brute force among them, in every form", {
  x <- withr::with_seed(1, matrix(rnorm(120 * 4), 120, 4))
  queries <- withr::with_seed(2, matrix(rnorm(6 * 4), 6, 4))
  rows <- withr::with_seed(3, sort(sample.int(120, 40)))
  flags <- seq_len(120) %in% rows
  column <- make_big(matrix(as.double(flags), ncol = 1))
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1)
  expected <- brute_force_knn(x[rows, ], queries, 5, "euclidean")
  expected$index[] <- rows[expected$index]
  own <- rows[brute_force_knn(x[rows, ], x[rows[1], , drop = FALSE], 6, "euclidean")$index]
  for (eligible in list(flags, rev(rows), column, bigmemory::describe(column))) {
    found <- annoy_search(index, queries, k = 5, method = "exact", eligible = eligible)
    expect_identical(found$index, expected$index)
    expect_equal(found$distance, expected$distance, tolerance = 1e-5)
    # Indexed rows that are not eligible get eligible neighbours too.
    mixed <- annoy_search(index, k = 5, method = "exact", eligible = eligible,
                          subset = c(rows[1], setdiff(1:120, rows)[1]))
    expect_true(all(mixed$index %in% rows))
    expect_false(rows[1] %in% mixed$index[1, ])
    expect_identical(mixed$index[1, ], own[-1])
  }
})

test_that("exact searches of eligible rows in shards equal brute force among them", {
  x <- withr::with_seed(1, matrix(rnorm(90 * 4), 90, 4))
  queries <- withr::with_seed(2, matrix(rnorm(6 * 4), 6, 4))
  # Rows spread over every shard; rows of the first shard of 2 or 3 alone,
  # the others skipped; and a few rows, row 7 the only eligible one of the
  # first of 3 shards, which has no other row for it, while the rows that
  # are not eligible are searched as query rows in their own shard too.
  sets <- list(spread = withr::with_seed(3, sort(sample.int(90, 30))), first = c(2:12, 20:28),
               sparse = c(7L, 40L, 41L, 70L, 85L))
  for (name in names(sets)) {
    rows <- sets[[name]]
    expected <- brute_force_knn(x[rows, ], queries, 3, "euclidean")
    expected$index[] <- rows[expected$index]
    targets <- c(rows[1], setdiff(1:90, rows)[1:2], 88L)
    own <- t(vapply(targets, function(i) {
      others <- setdiff(rows, i)
      others[brute_force_knn(x[others, ], x[i, , drop = FALSE], 3, "euclidean")$index]
    }, integer(3)))
    for (layout in names(index_layouts)) {
      label <- paste(name, layout)
      index <- local_layout_index(x, index_layouts[[layout]], n_trees = 2, seed = 1)
      found <- annoy_search(index, queries, k = 3, method = "exact", eligible = rows)
      expect_identical(found$index, expected$index, label = label)
      expect_equal(found$distance, expected$distance, tolerance = 1e-5, label = label)
      expect_identical(annoy_search(index, k = 3, method = "exact", eligible = rows,
                                    subset = targets)$index, own, label = label)
    }
  }
})

test_that("the graph walk in shards returns eligible rows only", {
  x <- clustered_points(3000, 8, seed = 4)
  queries <- x[1:100, ] + 0.05
  eligible <- withr::with_seed(5, runif(3000) < 0.5)
  for (shards in index_layouts[-1]) {
    index <- local_layout_index(x, shards, n_trees = 4, seed = 2)
    walked <- annoy_search(index, queries, k = 10, ef = 20, eligible = eligible)
    expect_true(all(eligible[walked$index]))
    exact <- annoy_search(index, queries, k = 10, method = "exact", eligible = eligible)
    expect_gte(row_recall(walked$index, exact$index), 0.95)
    own <- annoy_search(index, k = 10, ef = 20, method = "graph", eligible = eligible,
                        subset = 1:100)
    expect_true(all(eligible[own$index]))
    expect_false(any(own$index == seq_len(100)))
    # A small set is searched exactly over the whole index.
    few <- which(eligible)[1:20]
    expect_identical(annoy_search(index, queries, k = 5, eligible = few),
                     annoy_search(index, queries, k = 5, method = "exact", eligible = few))
  }
  expect_error(annoy_search(index, queries, k = 3, eligible = eligible, parallel = TRUE),
               "parallel", class = "torvinex_error")
})

test_that("the graph walk returns eligible rows only, at about its unfiltered recall", {
  points <- clustered_points(6200, 8, seed = 4)
  x <- points[1:6000, ]
  queries <- points[6001:6200, ]
  index <- annoy_build(x, local_index_path(), n_trees = 4, seed = 2)
  unfiltered <- row_recall(annoy_search(index, queries, k = 10, ef = 20)$index,
                           annoy_search(index, queries, k = 10, method = "exact")$index)
  for (share in c(0.5, 0.1)) {
    eligible <- withr::with_seed(5, runif(6000) < share)
    walked <- annoy_search(index, queries, k = 10, ef = 20, method = "graph", eligible = eligible,
                           n_threads = 1)
    expect_true(all(eligible[walked$index]))
    exact <- annoy_search(index, queries, k = 10, method = "exact", eligible = eligible)
    expect_gte(row_recall(walked$index, exact$index), unfiltered - 0.02)
    expect_identical(annoy_search(index, queries, k = 10, ef = 20, method = "graph",
                                  eligible = eligible, n_threads = 3),
                     walked)
    own <- annoy_search(index, k = 10, ef = 20, method = "graph", eligible = eligible,
                        subset = 1:100)
    expect_true(all(eligible[own$index]))
    expect_false(any(own$index == seq_len(100)))
    within <- annoy_search(index, queries[1:20, ], radius = 1.5, eligible = eligible)
    expect_true(all(eligible[unlist(within$index)]))
  }
})

test_that("a small eligible set is searched exactly", {
  x <- clustered_points(6000, 8, seed = 6)
  index <- annoy_build(x, local_index_path(), n_trees = 4, seed = 2)
  queries <- x[1:50, ] + 0.1
  # Under 1% of the rows: a walk would measure most rows to find them.
  rows <- withr::with_seed(8, sample.int(6000, 50))
  exact <- annoy_search(index, queries, k = 5, method = "exact", eligible = rows)
  expect_identical(annoy_search(index, queries, k = 5, eligible = rows), exact)
  expect_identical(annoy_search(index, queries, k = 5, method = "graph", eligible = rows), exact)
})

test_that("eligible rows refuse what they cannot answer, naming it", {
  x <- clustered_points(80, 3, seed = 7)
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1)
  refusals <- list(
    list(eligible = rep(TRUE, 79), error = "logical vector"),
    list(eligible = c(TRUE, NA, rep(FALSE, 78)), error = "logical vector"),
    list(eligible = c(0, 5), error = "row numbers"),
    list(eligible = rep(FALSE, 80), error = "no row"),
    list(eligible = make_big(matrix(1, 80, 2)), error = "one column")
  )
  for (refusal in refusals) {
    expect_error(annoy_search(index, x[1:2, ], k = 1, eligible = refusal$eligible),
                 refusal$error, class = "torvinex_error")
  }
  expect_error(annoy_search(index, k = 3, eligible = 1:3), "at most 2")
  expect_error(annoy_search(index, x[1:2, ], k = 1, method = "forest", eligible = 1:40),
               "method")
  expect_error(annoy_search(index, k = 2, include_self = TRUE, eligible = 1:40), "include_self")
})
