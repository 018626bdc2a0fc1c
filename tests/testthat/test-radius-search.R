# annoy_search(radius = ): every indexed row within a distance, as lists of
# one vector a row, nearest first; exact, or by a walk of the search graph
# that spreads over the rows within the radius.

# The brute-force rows of `reference` within `radius` of each `query` row
# (each row of `reference` itself left out when `self`), nearest first and
# ties by row, with their distances.
brute_force_within <- function(reference, query, radius, metric, self = FALSE) {
  library_metric <- if (metric == "cosine") "angular" else metric
  single <- to_single_precision(reference)
  found <- lapply(seq_len(nrow(query)), function(i) {
    d <- apply(single, 1, metric_distance, b = to_single_precision(query[i, , drop = FALSE])[1, ],
               metric = library_metric)
    if (metric == "cosine") d <- d^2 / 2
    if (self) d[i] <- Inf
    rows <- which(d <= radius)
    rows <- rows[order(d[rows])]
    list(index = rows, distance = d[rows])
  })
  list(index = lapply(found, `[[`, "index"), distance = lapply(found, `[[`, "distance"))
}

# Mean over rows of the share of the `expected` rows that `found` holds.
set_recall <- function(found, expected) {
  mean(mapply(function(f, e) if (length(e)) mean(e %in% f) else 1, found, expected))
}

test_that("an exact radius search equals the brute-force set, self left out", {
  # Whole numbers put rows at exactly the radius, which count as within it,
  # and many at equal distances; angles of whole numbers are rounded apart
  # in single and double precision, so those take random rows.
  whole <- withr::with_seed(1, matrix(sample(-3:3, 90 * 3, replace = TRUE), 90, 3))
  random <- withr::with_seed(2, matrix(rnorm(90 * 3), 90, 3))
  cases <- list(list(metric = "euclidean", radius = 2, x = whole),
                list(metric = "manhattan", radius = 3, x = whole),
                list(metric = "angular", radius = 0.5, x = random),
                list(metric = "cosine", radius = 0.1, x = random))
  for (case in cases) {
    x <- case$x
    queries <- rbind(x[c(5, 60), ], c(0.5, 0, -1), c(40, 40, 40))
    index <- annoy_build(x, local_index_path(), metric = case$metric, n_trees = 2, seed = 1)
    by_query <- annoy_search(index, queries, radius = case$radius, method = "exact",
                             n_threads = 1)
    expected <- brute_force_within(x, queries, case$radius, case$metric)
    expect_identical(by_query$index, lapply(expected$index, as.integer))
    expect_equal(by_query$distance, expected$distance, tolerance = 1e-5)
    expect_identical(annoy_search(index, queries, radius = case$radius, method = "exact",
                                  n_threads = 3, block_size = 7), by_query)
    own <- annoy_search(index, radius = case$radius, method = "exact")
    expect_identical(own$index,
                     lapply(brute_force_within(x, x, case$radius, case$metric, self = TRUE)$index,
                            as.integer))
    expect_identical(annoy_search(index, radius = case$radius, method = "exact",
                                  subset = c(9L, 2L)),
                     lapply(own, `[`, c(9L, 2L)))
    if (case$metric == "euclidean") {
      # A row far from all has empty vectors.
      expect_identical(by_query$index[[4]], integer(0))
      expect_identical(by_query$distance[[4]], numeric(0))
    }
  }
})

test_that("the graph's radius search spreads over the rows within the radius", {
  # Eight clusters of about 250 rows; a radius that takes in most of a
  # cluster holds far more rows than the walk's queue of ef 10.
  x <- clustered_points(2000, 4, seed = 3)
  index <- annoy_build(x, local_index_path(), n_trees = 4, seed = 2)
  queries <- x[1:40, ] + 0.05
  for (radius in c(1, 3)) {
    exact <- annoy_search(index, queries, radius = radius, method = "exact")
    walked <- annoy_search(index, queries, radius = radius, ef = 10, n_threads = 1)
    expect_gte(set_recall(walked$index, exact$index), 0.98)
    # Whatever the walk finds lies within the radius, in the exact order.
    expect_true(all(mapply(function(w, e) all(w %in% e), walked$index, exact$index)))
    expect_true(all(vapply(walked$distance, function(d) all(d <= radius) && !is.unsorted(d),
                           logical(1))))
    expect_identical(annoy_search(index, queries, radius = radius, ef = 10, n_threads = 3),
                     walked)
  }
  expect_gt(mean(lengths(exact$index)), 100)
  own <- annoy_search(index, radius = 1, method = "graph", subset = 1:30)
  expect_false(any(mapply(`%in%`, 1:30, own$index)))
  expect_gte(set_recall(own$index,
                        annoy_search(index, radius = 1, method = "exact", subset = 1:30)$index),
             0.98)
})

test_that("max_neighbours keeps each row's nearest and warns when it cuts a row short", {
  x <- clustered_points(300, 3, seed = 4)
  index <- annoy_build(x, local_index_path(), n_trees = 3, seed = 1)
  every <- annoy_search(index, x[1:6, ], radius = 2, method = "exact")
  cap <- 4L
  expect_gt(sum(lengths(every$index) > cap), 0)
  expect_warning(capped <- annoy_search(index, x[1:6, ], radius = 2, method = "exact",
                                        max_neighbours = cap),
                 sprintf("%d of the 6 rows have more than `max_neighbours` \\(4\\)",
                         sum(lengths(every$index) > cap)),
                 class = "torvinex_capped")
  expect_identical(capped, lapply(every, function(rows) lapply(rows, head, cap)))
  expect_no_warning(annoy_search(index, x[1:6, ], radius = 2, method = "exact",
                                 max_neighbours = max(lengths(every$index))))
})

test_that("radius searches of an index in shards equal the brute-force sets in global rows", {
  # Whole numbers put rows at exactly the radius and many at equal
  # distances, across the shards as within them.
  x <- withr::with_seed(1, matrix(sample(-3:3, 90 * 3, replace = TRUE), 90, 3))
  queries <- rbind(x[c(5, 60), ], c(0.5, 0, -1), c(40, 40, 40))
  own <- lapply(brute_force_within(x, x, 2, "euclidean", self = TRUE), unname)
  own$index <- lapply(own$index, as.integer)
  by_query <- brute_force_within(x, queries, 2, "euclidean")
  every <- seq_len(90) %% 3 != 0
  eligible_own <- lapply(seq_len(90), function(i) intersect(own$index[[i]], which(every)))
  for (layout in names(index_layouts)) {
    index <- local_layout_index(x, index_layouts[[layout]], n_trees = 2, seed = 1)
    found <- annoy_search(index, radius = 2, method = "exact", n_threads = 1)
    expect_identical(found$index, own$index, label = layout)
    expect_equal(found$distance, own$distance, tolerance = 1e-5, label = layout)
    expect_identical(annoy_search(index, radius = 2, method = "exact", n_threads = 3,
                                  block_size = 7), found, label = layout)
    queried <- annoy_search(index, queries, radius = 2, method = "exact")
    expect_identical(queried$index, lapply(by_query$index, as.integer), label = layout)
    expect_equal(queried$distance, by_query$distance, tolerance = 1e-5, label = layout)
    expect_identical(annoy_search(index, radius = 2, method = "exact", subset = c(88L, 2L)),
                     lapply(found, `[`, c(88L, 2L)), label = layout)
    expect_identical(annoy_search(index, radius = 2, method = "exact", eligible = every)$index,
                     eligible_own, label = layout)
  }
})

test_that("the graph's radius search in shards finds the rows the exact one does", {
  x <- clustered_points(2000, 4, seed = 3)
  queries <- x[1:40, ] + 0.05
  for (shards in index_layouts[-1]) {
    index <- local_layout_index(x, shards, n_trees = 4, seed = 2)
    exact <- annoy_search(index, queries, radius = 1, method = "exact")
    walked <- annoy_search(index, queries, radius = 1, ef = 10)
    expect_gte(set_recall(walked$index, exact$index), 0.98)
    expect_true(all(mapply(function(w, e) all(w %in% e), walked$index, exact$index)))
    expect_true(all(vapply(walked$distance, function(d) !is.unsorted(d), logical(1))))
  }
})

test_that("max_neighbours cuts the lists merged from the shards, warning once", {
  x <- clustered_points(300, 3, seed = 4)
  for (shards in index_layouts[-1]) {
    index <- local_layout_index(x, shards, n_trees = 3, seed = 1)
    every <- annoy_search(index, radius = 2, method = "exact", subset = 1:6)
    cap <- 4L
    cut <- sum(lengths(every$index) > cap)
    expect_gt(cut, 0)
    messages <- character(0)
    capped <- withCallingHandlers(
      annoy_search(index, radius = 2, method = "exact", subset = 1:6, max_neighbours = cap),
      torvinex_capped = function(w) {
        messages <<- c(messages, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_length(messages, 1L)
    expect_match(messages, sprintf("^%d of the 6 rows", cut))
    expect_identical(capped, lapply(every, function(rows) lapply(rows, head, cap)))
    expect_no_warning(annoy_search(index, radius = 2, method = "exact", subset = 1:6,
                                   max_neighbours = max(lengths(every$index))))
  }
})

test_that("radius searches refuse what has no radius or no lists", {
  x <- clustered_points(60, 3, seed = 5)
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1)
  dot <- annoy_build(x, local_index_path(), metric = "dot", n_trees = 2, seed = 1)
  nn <- bigmemory::big.matrix(60, 3, type = "integer", shared = FALSE)
  refusals <- list(
    list(call = quote(annoy_search(dot, radius = 1, method = "exact")), error = "dot"),
    list(call = quote(annoy_search(index, radius = 1, method = "forest")), error = "method"),
    list(call = quote(annoy_search(index, radius = -1)), error = "`radius` must be"),
    list(call = quote(annoy_search(index, radius = c(1, 2))), error = "`radius` must be"),
    list(call = quote(annoy_search(index, k = 3, max_neighbours = 2)), error = "give `radius`"),
    list(call = quote(annoy_search(index, radius = 1, max_neighbours = 0)),
         error = "`max_neighbours`"),
    list(call = quote(annoy_search(index, radius = 1, index_out = nn)), error = "index_out"),
    list(call = quote(annoy_search(index, radius = 1, include_self = TRUE)),
         error = "include_self")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal$call), refusal$error, class = "torvinex_error")
  }
  sharded <- annoy_build(x, local_shards_path(), n_trees = 2, seed = 1, shards = 2)
  sharded_refusals <- list(
    list(call = quote(annoy_search(sharded, radius = 1, index_out = nn)), error = "index_out"),
    list(call = quote(annoy_search(sharded, radius = 1, parallel = TRUE)), error = "parallel"),
    list(call = quote(annoy_search(sharded, radius = 1, method = "forest")), error = "method")
  )
  for (refusal in sharded_refusals) {
    expect_error(eval(refusal$call), refusal$error, class = "torvinex_error")
  }
})
