# annoy_refine(): nearest-neighbour descent over the graph of a forest search.

# Share of the exact neighbours found, over all rows.
graph_recall <- function(found, truth) {
  mean(vapply(seq_len(nrow(truth)), function(i) length(intersect(found[i, ], truth[i, ])), 0)) /
    ncol(truth)
}

# An index of `x` under a temporary directory and a handle closed when the
# calling test ends.
local_handle <- function(x, metric = "euclidean", n_trees = 2, envir = parent.frame()) {
  dir <- withr::local_tempdir("refine-", .local_envir = envir)
  index <- annoy_build(x, file.path(dir, "x.ann"), metric = metric, n_trees = n_trees, seed = 3)
  handle <- annoy_open(index)
  withr::defer(annoy_close(handle), envir = envir)
  handle
}

test_that("refinement lifts a forest graph to the exact one for every metric", {
  x <- matrix(withr::with_seed(21, rnorm(500 * 5)), 500, 5)
  single <- to_single_precision(x)
  k <- 10L
  # The inner product is no metric: neighbours of neighbours lead less surely
  # to the nearest rows.
  least <- c(euclidean = 0.99, angular = 0.99, manhattan = 0.99, dot = 0.98)
  for (metric in names(metric_codes)) {
    code <- metric_codes[[metric]]
    truth <- brute_force_knn(x, x, k, code, exclude_self = TRUE)
    handle <- local_handle(x, metric, n_trees = 2)
    forest <- annoy_search(handle, k = k, search_k = 60)
    refined <- annoy_refine(handle, forest, seed = 5)
    expect_lt(graph_recall(forest$index, truth$index), 0.95, label = metric)
    expect_gte(graph_recall(refined$index, truth$index), least[[metric]], label = metric)
    # Distances are the index's own, nearest first.
    found <- t(vapply(seq_len(nrow(x)), function(i) {
      vapply(refined$index[i, ], function(j) metric_distance(single[i, ], single[j, ], code), 0)
    }, numeric(k)))
    expect_equal(refined$distance, found, tolerance = 1e-5, label = metric)
    ordered <- if (metric == "dot") -refined$distance else refined$distance
    expect_false(any(apply(ordered, 1, is.unsorted)), label = metric)
    stats <- attr(refined, "refinement")
    expect_identical(length(stats$updates), stats$rounds)
    expect_gt(stats$updates[1], 0)
  }
})

test_that("refinement never lowers recall and stops once a round changes nothing", {
  x <- clustered_points(300, 5, seed = 8)
  truth <- brute_force_knn(x, x, 6, metric_codes[["euclidean"]], exclude_self = TRUE)
  handle <- local_handle(x, n_trees = 3)
  for (search_k in c(20L, 200L, 100000L)) {
    forest <- annoy_search(handle, k = 6, search_k = search_k)
    refined <- annoy_refine(handle, forest, seed = 2, delta = 0)
    expect_gte(graph_recall(refined$index, truth$index),
               graph_recall(forest$index, truth$index))
  }
  # The exact graph stays as it is, and one round that changes nothing ends it.
  expect_identical(refined$index, forest$index)
  expect_identical(attr(refined, "refinement"), list(rounds = 1L, updates = 0))
})

test_that("the same seed gives the same graph whatever the number of threads", {
  x <- matrix(withr::with_seed(4, rnorm(3000 * 12)), 3000, 12)
  handle <- local_handle(x, n_trees = 1)
  forest <- annoy_search(handle, k = 10, search_k = 30)
  refine <- function(seed, n_threads) {
    annoy_refine(handle, forest, seed = seed, n_threads = n_threads, max_rounds = 4)
  }
  one <- refine(11, 1)
  expect_identical(refine(11, 1), one)
  expect_identical(refine(11, 2), one)
  expect_identical(refine(11, 3), one)
  expect_false(identical(refine(12, 1)$index, one$index))
  # A seed drawn from R's stream follows set.seed().
  expect_identical(withr::with_seed(9, annoy_refine(handle, forest, max_rounds = 2)),
                   withr::with_seed(9, annoy_refine(handle, forest, max_rounds = 2)))
})

test_that("the row itself never appears and exact duplicates stay neighbours", {
  # Every point three times: each row's two copies are its nearest neighbours.
  base <- clustered_points(60, 4, seed = 5)
  x <- base[rep(seq_len(60), each = 3), ]
  handle <- local_handle(x, n_trees = 2)
  # A search of the indexed rows as queries lists each row among its own
  # neighbours, usually first; refinement replaces it.
  queried <- annoy_search(handle, x, k = 5, search_k = 20)
  expect_true(any(queried$index == seq_len(180)))
  refined <- annoy_refine(handle, queried, seed = 1)
  expect_false(any(refined$index == seq_len(180)))
  copies <- t(vapply(seq_len(180), function(i) as.integer(setdiff(3 * ((i - 1) %/% 3) + 1:3, i)),
                          integer(2)))
  expect_identical(t(apply(refined$index[, 1:2], 1, sort)), copies)
  expect_identical(refined$distance[, 1:2], matrix(0, 180, 2))
  expect_false(any(apply(refined$index, 1, anyDuplicated) > 0))

  # The smallest graph: k = n - 1 with every entry the row itself.
  small <- local_handle(base[1:4, ], n_trees = 1)
  full <- annoy_refine(small, list(index = matrix(rep(1:4, 3), 4, 3)), seed = 1)
  expect_identical(t(apply(full$index, 1, sort)),
                   t(vapply(1:4, function(i) setdiff(1:4, i), integer(3))))
})

test_that("a verbose refinement reports each round as a message and nothing else", {
  x <- clustered_points(200, 4, seed = 5)
  handle <- local_handle(x)
  forest <- annoy_search(handle, k = 5, search_k = 10)
  lines <- character()
  output <- capture.output(withCallingHandlers(
    refined <- annoy_refine(handle, forest, seed = 1, verbose = TRUE),
    torvinex_progress = function(condition) {
      lines <<- c(lines, conditionMessage(condition))
      invokeRestart("muffleMessage")
    }))
  expect_identical(output, character())
  # A quick refinement shows its end line alone, with the rounds run.
  expect_identical(lines, sprintf("Refining the graph: done in %s, %d rounds\n",
                                  sub(".*done in (.*), .*", "\\1", lines[1]),
                                  attr(refined, "refinement")$rounds))
  expect_silent(suppressMessages(annoy_refine(handle, forest, seed = 1, verbose = TRUE)))
})

test_that("an interrupt stops a threaded refinement and leaves a big.matrix graph as it was", {
  x <- matrix(withr::with_seed(1, rnorm(40000 * 16)), 40000, 16)
  handle <- local_handle(x, n_trees = 1)
  forest <- annoy_search(handle, k = 30, search_k = 200)
  nn <- make_big(forest$index, type = "integer")
  outcome <- interrupt_after_a_second(
    annoy_refine(handle, list(index = nn), seed = 1, rho = 4, delta = 0, max_rounds = 50,
                 n_threads = 2))
  expect_identical(outcome, "interrupt")
  expect_identical(nn[, ], forest$index)
  expect_identical(annoy_search(handle, k = 30, search_k = 200), forest)
})

test_that("big.matrix graphs are refined in place, with or without distances", {
  x <- matrix(withr::with_seed(6, rnorm(500 * 5)), 500, 5)
  handle <- local_handle(x, n_trees = 1)
  forest <- annoy_search(handle, k = 6, search_k = 12)
  expected <- annoy_refine(handle, forest, seed = 3)

  nn <- make_big(forest$index, type = "integer", layout = "filebacked")
  dist <- make_big(matrix(0, 500, 6), layout = "separated")
  returned <- withVisible(annoy_refine(handle, list(index = bigmemory::describe(nn),
                                                    distance = dist), seed = 3))
  expect_false(returned$visible)
  expect_identical(nn[, ], expected$index)
  expect_identical(dist[, ], expected$distance)
  expect_identical(attr(returned$value, "refinement"), attr(expected, "refinement"))

  local_float_casts()  # the sub-matrix fixture pads with doubles
  view <- make_big(forest$index, type = "integer", layout = "submatrix")
  annoy_refine(handle, list(index = view), seed = 3)
  expect_identical(view[, ], expected$index)
})

test_that("an index object or path is opened for the call and closed again", {
  x <- clustered_points(100, 3, seed = 2)
  dir <- withr::local_tempdir("refine-open-")
  path <- file.path(dir, "x.ann")
  index <- annoy_build(x, path, n_trees = 2, seed = 1)
  forest <- annoy_search(index, k = 4, search_k = 12)
  expect_identical(annoy_refine(path, forest, seed = 4), annoy_refine(index, forest, seed = 4))
  expect_false(is_mapped(path))
})

test_that("arguments are checked, naming the argument", {
  x <- clustered_points(50, 3, seed = 3)
  handle <- local_handle(x)
  nn <- annoy_search(handle, k = 4)
  wide <- nn$index[, c(1:4, 1:4, 1:4, 1:4)]
  cases <- list(
    list(quote(annoy_refine(handle, nn, max_rounds = 0)), "`max_rounds` must be a positive"),
    list(quote(annoy_refine(handle, nn, delta = -1)), "`delta` must be a finite number"),
    list(quote(annoy_refine(handle, nn, delta = NA)), "`delta` must be a finite number"),
    list(quote(annoy_refine(handle, nn, rho = 0)), "`rho` must be a number greater than 0"),
    list(quote(annoy_refine(handle, nn, rho = 4.5)), "`rho` must be a number greater than 0"),
    list(quote(annoy_refine(handle, nn, seed = "a")), "`seed` must be NULL or a whole number"),
    list(quote(annoy_refine(handle, nn, n_threads = 0)), "`n_threads` must be a positive"),
    list(quote(annoy_refine(handle, nn, verbose = NA)), "`verbose` must be TRUE or FALSE"),
    list(quote(annoy_refine(handle, nn$index)), "`nn` must be a list with an `index` matrix"),
    list(quote(annoy_refine(handle, list(index = nn$index[-1, ]))), "`nn\\$index` must be a matrix with 50 rows"),
    list(quote(annoy_refine(handle, list(index = nn$index + 50L))), "between 1 and 50"),
    list(quote(annoy_refine(handle, list(index = replace(nn$index, 3, NA)))), "between 1 and 50"),
    list(quote(annoy_refine(handle, list(index = nn$index + 0.5))), "between 1 and 50"),
    list(quote(annoy_refine(handle, list(index = nn$index[, 0]))), "between 1 and 49 columns"),
    list(quote(annoy_refine(handle, list(index = cbind(wide, wide, wide, wide)))), "between 1 and 49 columns"),
    list(quote(annoy_refine(handle, list(index = nn$index, distance = make_big(nn$distance)))),
         "`nn\\$distance` can only be a big.matrix"),
    list(quote(annoy_refine(handle, list(index = make_big(nn$index)))),
         "`nn\\$index` must be a big.matrix of type \"integer\""),
    list(quote(annoy_refine(handle, list(index = make_big(nn$index, type = "integer"),
                                         distance = make_big(nn$distance[, 1:3])))),
         "`nn\\$distance` must have 50 rows"),
    list(quote(annoy_refine(42, nn)), "`index` must be an index")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "torvinex_error",
                 label = deparse(case[[1]]))
  }
  # A big.matrix graph is read as it is refined: one naming a row the index
  # does not have is refused before anything is written into it.
  for (bad in c(0L, 51L, NA)) {
    big <- make_big(nn$index, type = "integer")
    big[7, 2] <- bad
    before <- big[, ]
    expect_error(annoy_refine(handle, list(index = big)),
                 "row numbers must lie between 1 and the number of indexed items",
                 class = "torvinex_error", info = bad)
    expect_identical(big[, ], before, info = bad)
  }
  annoy_close(handle)
  expect_error(annoy_refine(handle, nn), "handle is closed", class = "torvinex_error")
})
