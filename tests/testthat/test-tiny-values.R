# Data so small that the squares and products of its distances underflow in
# single precision: refused by the package's builds and searches with the
# row named, kept by the original routines, whose files (with the library's
# split planes left unnormalised, or normalised imprecisely) pass the index
# file's check.

# The floors as applied, floats: sqrt(2^-126) = 2^-63, and 2^-31.5 rounded up
# to the float above it.
smallest_normal_float <- 1.1754943508222875e-38
angular_floor <- 3.2927227611168064e-10
tiny_floors <- c(euclidean = sqrt(smallest_normal_float),
                 manhattan = sqrt(smallest_normal_float),
                 dot = sqrt(smallest_normal_float),
                 angular = angular_floor,
                 cosine = angular_floor)

# The refusal of a row whose largest value is `value` (a regular expression).
tiny_refusal <- function(label, value, metric, row) {
  library_metric <- if (metric == "cosine") "angular" else metric
  paste0("^", label, " contains a row whose largest value is ", value, " in magnitude, too ",
         "small for ", library_metric, " distances in single precision \\(a row that is not ",
         "all zero needs a value of at least ", sprintf("%.9g", tiny_floors[[metric]]),
         " in magnitude; scale all rows and queries by one factor\\) \\(", row, "\\)$")
}

test_that("rows too small for the metric's distances are refused with the row named", {
  x <- clustered_points(30, 4, seed = 5)
  # Below the floor by a little, and so far that a double reads as 0 in single precision.
  cases <- expand.grid(metric = names(tiny_floors), below = c("just", "vanishing"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    metric <- cases$metric[i]
    floor <- tiny_floors[[metric]]
    info <- paste(metric, cases$below[i])
    tiny <- if (cases$below[i] == "just") c(0, -0.99, 0.5, 0) * floor else c(1e-50, 0, -1e-60, 0)
    value <- if (cases$below[i] == "just") ".*" else "1e-50"

    # Just above the floor: accepted as a reference row and as a query row.
    above <- x
    above[3, ] <- c(0, -1.01, 0.5, 0) * floor
    index <- annoy_build(above, local_index_path(), metric = metric, n_trees = 2, seed = 1,
                         n_threads = 1)
    found <- annoy_search(index, above[3, ], k = 5, search_k = 1000, method = "forest")
    expect_true(all(is.finite(found$distance)), info = info)

    below <- replace(x, cbind(4, 1:4), tiny)
    expect_error(annoy_build(below, local_index_path(), metric = metric, n_trees = 2,
                             n_threads = 1),
                 tiny_refusal("Reference matrix", value, metric, "row 4"),
                 class = "torvinex_error", info = info)
    expect_error(annoy_search(index, rbind(x[1, ], tiny), k = 5),
                 tiny_refusal("Query matrix", value, metric, "query row 2"),
                 class = "torvinex_error", info = info)
  }
  # The kNN graph and builds in shards read their rows as builds do.
  tiny_row <- replace(x, cbind(7, 1:4), 1e-30)
  expect_error(annoy_knn(tiny_row, k = 3, metric = "angular"),
               tiny_refusal("Reference matrix", "1e-30", "angular", "row 7"),
               class = "torvinex_error")
  dir <- withr::local_tempdir("tiny-shards-")
  expect_error(annoy_build(tiny_row, file.path(dir, "x.ann"), shards = 2, n_trees = 2,
                           n_threads = 1),
               paste0("shard 1 \\(rows 1-15, .*\\) failed to build: Reference matrix contains ",
                      "a row whose largest value is 1e-30 .* \\(row 7\\)"),
               class = "torvinex_error")
})

test_that("a row at the floor its refusal names is accepted, a float below it refused", {
  x <- clustered_points(30, 4, seed = 7)
  for (metric in names(tiny_floors)) {
    message <- error_message(annoy_build(replace(x, cbind(2, 1:4), 1e-30), local_index_path(),
                                         metric = metric, n_trees = 2, n_threads = 1))
    named <- as.numeric(sub(".* needs a value of at least (\\S+) in magnitude.*", "\\1", message))
    # Printed to the digits that give back the float.
    expect_identical(to_single_precision(matrix(named)), matrix(tiny_floors[[metric]]),
                     info = metric)
    # Both signs, as a reference row and as a query row; one float below
    # the floor is refused.
    at_floor <- replace(x, cbind(2, 1:4), c(0, -named, named / 2, 0))
    index <- annoy_build(at_floor, local_index_path(), metric = metric, n_trees = 2,
                         n_threads = 1)
    expect_identical(dim(annoy_search(index, at_floor[2, ], k = 3)$index), c(1L, 3L),
                     info = metric)
    below <- at_floor[2, ] * (1 - 2^-23)
    expect_error(annoy_search(index, below, k = 3), "too small", class = "torvinex_error",
                 info = metric)
    expect_error(annoy_build(replace(x, cbind(2, 1:4), below), local_index_path(),
                             metric = metric, n_trees = 2, n_threads = 1),
                 "too small", class = "torvinex_error", info = metric)
  }
})

test_that("correlation refuses rows that vary too little and takes constant rows", {
  x <- clustered_points(30, 4, seed = 8)
  # Values of 2^-12, one a float step of 2^-35 above the others: the centred
  # row lies below the floor although its values do not.
  barely <- 2^-12 + c(0, 2^-35, 0, 0)
  spread <- paste0("contains a row whose values differ from their mean by at most 2.18279e-11, ",
                   "too little for correlation distances in single precision \\(a row that is not ",
                   "constant needs a value at least ", sprintf("%.9g", angular_floor), " from ",
                   "its mean; scale all rows and queries by one factor\\)")
  expect_error(annoy_build(replace(x, cbind(5, 1:4), barely), local_index_path(),
                           metric = "correlation", n_trees = 2, n_threads = 1),
               paste0("^Reference matrix ", spread, " \\(row 5\\)$"), class = "torvinex_error")
  # Constant rows of any level, tiny ones too, centre to zero and are kept.
  constant <- replace(x, cbind(rep(c(2, 6), each = 4), 1:4), rep(c(2^-12, 5), each = 4))
  index <- annoy_build(constant, local_index_path(), metric = "correlation", n_trees = 2,
                       n_threads = 1)
  expect_error(annoy_search(index, rbind(x[1, ], barely), k = 3),
               paste0("^Query matrix ", spread, " \\(query row 2\\)$"), class = "torvinex_error")
  found <- annoy_search(index, rbind(rep(-1, 4), barely * 2^20), k = 3)
  expect_equal(found$distance[1, ], rep(1, 3), tolerance = 1e-6)
  expect_true(all(is.finite(found$distance)))
  # Rows too small before centring are refused as for angular.
  expect_error(annoy_build(replace(x, cbind(3, 1:4), c(1e-30, 0, 2e-30, 0)), local_index_path(),
                           metric = "correlation", n_trees = 2, n_threads = 1),
               tiny_refusal("Reference matrix", "2e-30", "angular", "row 3"),
               class = "torvinex_error")
})

test_that("all-zero rows and rows with tiny values beside larger ones are accepted", {
  x <- clustered_points(30, 4, seed = 6)
  x[2, ] <- 0
  x[5, ] <- c(-0, 0, 0, -0)
  x[8, ] <- c(1, 1e-30, -1e-50, 0)
  x[9, ] <- c(1e-40, -2, 0, 1e-25)
  queries <- x[c(2, 5, 8, 9), ]
  for (metric in names(tiny_floors)) {
    index <- annoy_build(x, local_index_path(), metric = metric, n_trees = 2, seed = 1,
                         n_threads = 1)
    found <- annoy_search(index, queries, k = 5, search_k = 1000, method = "forest")
    expect_true(all(is.finite(found$distance)), info = metric)
    if (metric %in% c("euclidean", "manhattan")) {
      expect_equal(found$index[, 1], c(2L, 2L, 8L, 9L), info = metric)
    }
  }
})

test_that("the original routines build and search tiny data as before", {
  set.seed(3)
  base <- matrix(rnorm(400 * 6), ncol = 6)
  # Manhattan distances of such values stay normal floats, so an exhaustive
  # search is exact; euclidean ones square them into subnormals and below,
  # and every angular distance is sqrt(2).
  cases <- expand.grid(scale = c(1e-21, 1e-30), metric = c("manhattan", "euclidean", "angular"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    x <- base * cases$scale[i]
    metric <- cases$metric[i]
    label <- paste(metric, cases$scale[i])
    path <- local_index_path()
    built <- routine("cpp_annoy_build_bigmatrix", make_big(x)@address, metric_codes[[metric]],
                     path, 4L, 1L, TRUE, 1L, 100L, FALSE)
    expect_identical(built, list(n_ref = 400L, n_dim = 6L), label = label)
    # Adopting the file checks its structure and values.
    expect_s3_class(annoy_index(path, metric = metric, n_dim = 6), "annoy_index")
    found <- routine("cpp_annoy_search", metric_codes[[metric]], path, 400L, 6L, FALSE, NULL,
                     x[1:20, ], 5L, 1600L, NULL, NULL, FALSE, 100L, FALSE)
    expect_identical(dim(found$index), c(20L, 5L), label = label)
    if (metric == "manhattan") {
      expect_equal(found$index, brute_force_knn(x, x[1:20, ], 5, "manhattan")$index,
                   label = label)
    }
  }
})

test_that("tiny rows among ordinary ones build by the original routine and pass the checks", {
  set.seed(4)
  x <- rbind(matrix(rnorm(1000 * 6), ncol = 6), matrix(rnorm(100 * 6) * 1e-22, ncol = 6))
  path <- local_index_path()
  routine("cpp_annoy_build_bigmatrix", make_big(x)@address, 1L, path, 4L, 1L, TRUE, 1L, 100L,
          FALSE)
  index <- annoy_index(path, metric = "euclidean", n_dim = 6, write_record = TRUE)
  annoy_add_graph(index)
  expect_silent(annoy_verify(index))
  found <- routine("cpp_annoy_search", 1L, path, 1100L, 6L, FALSE, NULL, x[1:20, ], 5L,
                   4400L, NULL, NULL, FALSE, 100L, FALSE)
  expect_equal(found$index, brute_force_knn(x, x[1:20, ], 5, "euclidean")$index)
})
