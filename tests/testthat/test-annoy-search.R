# Searching through annoy_search(): query forms, the exact neighbours and
# distances of every metric, how far `k` reaches, queries without rows, and
# progress output.

local_search_fixture <- function(n = 150, n_dim = 4, metric = "euclidean",
                                 envir = parent.frame()) {
  dir <- withr::local_tempdir("api-search-", .local_envir = envir)
  x <- clustered_points(n, n_dim, seed = 4)
  index <- annoy_build(x, file.path(dir, "index.ann"), metric = metric, n_trees = 5, seed = 2)
  list(dir = dir, x = x, index = index, query = clustered_points(130, n_dim, seed = 5))
}

# Distances of the index library are computed in single precision; angular
# ones are compared as the cosines they come from, since near zero
# sqrt(2 - 2 cos) keeps only the absolute precision of the cosine.
expect_distances <- function(actual, expected, metric, info = NULL) {
  if (metric == "angular") {
    actual <- 1 - actual^2 / 2
    expected <- 1 - expected^2 / 2
  }
  expect_equal(actual, expected, tolerance = 1e-5, info = info)
}

test_that("every form of query gives the neighbours of the ordinary matrix", {
  local_float_casts()
  fixture <- local_search_fixture()
  # Values that single precision holds exactly, as float storage does.
  query <- to_single_precision(fixture$query)
  expected <- annoy_search(fixture$index, query, k = 5)
  expect_identical(dim(expected$index), c(130L, 5L))
  expect_type(expected$distance, "double")
  backed <- make_big(query, layout = "filebacked")
  not_shared <- bigmemory::big.matrix(130, 4, type = "double", shared = FALSE)
  not_shared[, ] <- query
  queries <- list(
    not_shared = not_shared,
    descriptor = bigmemory::describe(backed),
    descriptor_file = file.path(bigmemory::dir.name(backed), bigmemory::file.name(backed)) |>
      sub(pattern = "\\.bin$", replacement = ".desc")
  )
  for (type in c("double", "float")) {
    for (layout in big_layouts) {
      queries[[paste(type, layout)]] <- make_big(query, type = type, layout = layout)
    }
  }
  for (name in names(queries)) {
    expect_identical(annoy_search(fixture$index, queries[[name]], k = 5), expected, label = name)
  }
  # Integer and logical matrices search as the doubles of their values.
  whole <- round(query)
  flags <- query > 0
  expect_identical(annoy_search(fixture$index, whole + 0L, k = 5),
                   annoy_search(fixture$index, whole, k = 5))
  expect_identical(annoy_search(fixture$index, flags, k = 5),
                   annoy_search(fixture$index, flags + 0, k = 5))
})

test_that("each metric finds the exact neighbours of queries and of indexed rows", {
  for (metric in names(metric_codes)) {
    fixture <- local_search_fixture(n = 60, metric = metric)
    query <- fixture$query[1:10, ]
    exact <- brute_force_knn(fixture$x, query, 4, metric)
    for (method in c("auto", "forest")) {
      found <- annoy_search(fixture$index, query, k = 4, search_k = 100000, method = method)
      expect_identical(found$index, exact$index, label = paste(metric, method))
      expect_distances(found$distance, exact$distance, metric, paste(metric, method))
    }

    self_exact <- brute_force_knn(fixture$x, fixture$x, 4, metric, exclude_self = TRUE)
    self_found <- annoy_search(fixture$index, k = 4, search_k = 100000)
    expect_identical(self_found$index, self_exact$index, label = metric)
    expect_distances(self_found$distance, self_exact$distance, metric, metric)
    expect_false(is_mapped(fixture$index$path) || is_open(fixture$index$path))

    # Through a handle, a block at a time, alike.
    handle <- annoy_open(fixture$index)
    expect_identical(annoy_search(handle, k = 4, search_k = 100000, block_size = 7, n_threads = 1),
                     self_found, label = metric)
    annoy_close(handle)
  }
})

test_that("distances follow each metric's definition", {
  # Three points whose order around the query differs between the metrics.
  reference <- rbind(c(1, 0), c(0, 3), c(4, 4))
  query <- matrix(c(2, 1), 1)
  cosines <- c(2 / sqrt(5), 1 / sqrt(5), 12 / sqrt(5 * 32))
  cases <- list(
    euclidean = list(index = 1:3, distance = sqrt(c(2, 8, 13))),
    angular = list(index = c(3L, 1L, 2L), distance = sqrt(2 - 2 * cosines[c(3, 1, 2)])),
    cosine = list(index = c(3L, 1L, 2L), distance = 1 - cosines[c(3, 1, 2)]),
    manhattan = list(index = 1:3, distance = c(2, 4, 5)),
    dot = list(index = c(3L, 2L, 1L), distance = c(12, 3, 2))
  )
  for (metric in names(cases)) {
    index <- annoy_build(reference, local_index_path(), metric = metric, n_trees = 10, seed = 1,
                         graph = FALSE)
    found <- annoy_search(index, query, k = 3)
    expect_identical(found$index, matrix(cases[[metric]]$index, 1), info = metric)
    expect_equal(found$distance, matrix(cases[[metric]]$distance, 1), tolerance = 1e-6,
                 info = metric)
  }
})

test_that("k reaches every indexed row, or every other one, but no further", {
  ix <- local_clustered_index(n_ref = 12L, n_dim = 3L)
  n <- ix$n_ref
  all_rows <- annoy_search(ix$index, ix$reference[1:3, ], k = n, search_k = ix$search_k)
  for (i in 1:3) expect_setequal(all_rows$index[i, ], seq_len(n))
  others <- annoy_search(ix$index, k = n - 1, search_k = ix$search_k)
  for (i in seq_len(n)) expect_setequal(others$index[i, ], setdiff(seq_len(n), i))
  expect_error(annoy_search(ix$index, ix$reference, k = n + 1),
               "`k` must be at most 12, the number of indexed rows", class = "torvinex_error")
  expect_error(annoy_search(ix$index, k = n),
               "`k` must be at most 11, the number of indexed rows other than the row itself",
               class = "torvinex_error")
})

test_that("calls that open the index themselves close it; a handle given to them stays loaded", {
  fixture <- local_search_fixture()
  files <- paste0(fixture$index$path, c("", ".graph"))
  left_open <- function() any(vapply(files, function(f) is_open(f) || is_mapped(f), logical(1)))
  nn <- annoy_search(fixture$index, k = 3)
  calls <- list(
    recall = function(on) annoy_recall(on, fixture$x, k = 3, n_sample = 10),
    tune = function(on) annoy_tune(on, fixture$x, k = 3, n_sample = 10, ef = c(10, 20)),
    refine = function(on) annoy_refine(on, nn, max_rounds = 1, seed = 1)
  )
  for (name in names(calls)) {
    calls[[name]](fixture$index)
    expect_false(left_open(), label = name)
  }
  # Refused once the index is open: closed all the same.
  expect_error(annoy_tune(fixture$index, fixture$x, k = 5, ef = 2), "at least `k`")
  expect_false(left_open())

  handle <- annoy_open(fixture$index)
  withr::defer(annoy_close(handle))
  for (name in names(calls)) {
    calls[[name]](handle)
    expect_true(annoy_is_loaded(handle), label = name)
  }
})

test_that("a query without rows gives empty results and reports no rows", {
  local_console()
  fixture <- local_search_fixture()
  shown <- progress_output(found <- annoy_search(fixture$index, fixture$query[0, , drop = FALSE],
                                                 k = 3, verbose = TRUE))
  expect_identical(found, list(index = matrix(integer(), 0, 3), distance = matrix(0, 0, 3)))
  expect_match(shown, "^Searching: done in .*, 0 rows\n$")
  expect_false(is_mapped(fixture$index$path) || is_open(fixture$index$path))
})

test_that("verbose searches report progress as a few messages, silent ones nothing", {
  fixture <- local_search_fixture()
  query <- clustered_points(3000, 4, seed = 9)
  output <- capture.output(
    messages <- capture.output(found <- annoy_search(fixture$index, query, k = 2, verbose = TRUE),
                               type = "message"))
  expect_identical(output, character())
  expect_gte(length(messages), 1)
  expect_lte(length(messages), 20)
  expect_identical(found, annoy_search(fixture$index, query, k = 2))
  expect_silent(suppressMessages(annoy_search(fixture$index, k = 2, verbose = TRUE)))
  expect_silent(annoy_search(fixture$index, query, k = 2))
})

test_that("a verbose search reports the rows searched after every block", {
  local_console()
  ix <- local_clustered_index(n_ref = 10L, n_dim = 3L)
  query <- ix$reference + 0.25
  quiet <- annoy_search(ix$index, query, k = 3)
  cases <- list(
    list(block_size = 4, percents = c(40L, 80L, 100L)),
    list(block_size = 1, percents = seq(10L, 100L, by = 10L)),
    # One block: its report is already the last, and a bar that would start
    # complete is not shown.
    list(block_size = 10, percents = integer()),
    list(block_size = 64, percents = integer()),
    list(block_size = 3, self_search = TRUE, percents = c(30L, 60L, 90L, 100L))
  )
  for (case in cases) {
    self_search <- isTRUE(case$self_search)
    lines <- shown_lines(progress_output(
      found <- annoy_search(ix$index, if (!self_search) query, k = 3,
                            block_size = case$block_size, n_threads = 1, verbose = TRUE)))
    info <- paste("block_size", case$block_size)
    expect_identical(progress_percents(lines), case$percents, info = info)
    expect_match(lines[length(lines)], "^Searching: done in .*, 10 rows$", info = info)
    if (!self_search) expect_identical(found, quiet, info = info)
  }
})
