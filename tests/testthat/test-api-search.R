# Searching through annoy_search(): query and output forms, self-search,
# handles and one-shot searches, metrics by name and progress output.

local_search_fixture <- function(n = 150, n_dim = 4, metric = "euclidean",
                                 envir = parent.frame()) {
  dir <- withr::local_tempdir("api-search-", .local_envir = envir)
  x <- clustered_points(n, n_dim, seed = 4)
  index <- annoy_build(x, file.path(dir, "index.ann"), metric = metric, n_trees = 5, seed = 2)
  list(dir = dir, x = x, index = index, query = clustered_points(130, n_dim, seed = 5))
}

test_that("every form of query gives the neighbours of the ordinary matrix", {
  fixture <- local_search_fixture()
  expected <- annoy_search(fixture$index, fixture$query, k = 5)
  expect_identical(dim(expected$index), c(130L, 5L))
  expect_type(expected$distance, "double")
  backed <- make_big(fixture$query, layout = "filebacked")
  not_shared <- bigmemory::big.matrix(130, 4, type = "double", shared = FALSE)
  not_shared[, ] <- fixture$query
  queries <- list(
    contiguous = make_big(fixture$query),
    separated = make_big(fixture$query, layout = "separated"),
    submatrix = make_big(fixture$query, layout = "submatrix"),
    filebacked = backed,
    not_shared = not_shared,
    descriptor = bigmemory::describe(backed),
    descriptor_file = file.path(bigmemory::dir.name(backed), bigmemory::file.name(backed)) |>
      sub(pattern = "\\.bin$", replacement = ".desc"),
    integer_matrix = round(fixture$query) + 0L
  )
  for (name in names(queries)) {
    found <- annoy_search(fixture$index, queries[[name]], k = 5)
    reference <- if (name == "integer_matrix") {
      annoy_search(fixture$index, round(fixture$query), k = 5)
    } else {
      expected
    }
    expect_identical(found, reference, label = name)
  }
})

test_that("big.matrix outputs receive what would come back as R matrices", {
  fixture <- local_search_fixture()
  expected <- annoy_search(fixture$index, fixture$query, k = 3)
  self_expected <- annoy_search(fixture$index, k = 3)
  layouts <- c("contiguous", "separated", "submatrix", "filebacked", "not_shared")
  outputs <- function(n, layout) {
    make <- function(type, init) {
      if (layout == "not_shared") {
        return(bigmemory::big.matrix(n, 3, type = type, init = init, shared = FALSE))
      }
      withr::with_options(list(bigmemory.typecast.warning = FALSE),
                          make_big(matrix(init, n, 3), type = type, layout = layout,
                                   envir = parent.frame(3)))
    }
    list(index = make("integer", -1L), distance = make("double", -1))
  }
  for (layout in layouts) {
    out <- outputs(130, layout)
    returned <- withVisible(annoy_search(fixture$index, fixture$query, k = 3,
                                         index_out = out$index, distance_out = out$distance))
    expect_false(returned$visible)
    expect_identical(returned$value$index, out$index)
    expect_identical(out$index[, ], expected$index, label = layout)
    expect_identical(out$distance[, ], expected$distance, label = layout)

    self_out <- outputs(150, layout)
    annoy_search(fixture$index, k = 3, index_out = self_out$index, distance_out = self_out$distance)
    expect_identical(self_out$index[, ], self_expected$index, label = layout)
    expect_identical(self_out$distance[, ], self_expected$distance, label = layout)
  }
  index_only <- bigmemory::big.matrix(130, 3, type = "integer")
  returned <- annoy_search(fixture$index, fixture$query, k = 3, index_out = index_only)
  expect_null(returned$distance)
  expect_identical(index_only[, ], expected$index)

  # Outputs given by descriptor and by descriptor file, as in a later session.
  backed <- bigmemory::filebacked.big.matrix(130, 3, type = "integer", backingfile = "nn.bin",
                                             descriptorfile = "nn.desc",
                                             backingpath = fixture$dir)
  annoy_search(fixture$index, fixture$query, k = 3, index_out = file.path(fixture$dir, "nn.desc"))
  expect_identical(backed[, ], expected$index)
  backed[, ] <- 0L
  annoy_search(fixture$index, fixture$query, k = 3, index_out = bigmemory::describe(backed))
  expect_identical(backed[, ], expected$index)
})

test_that("each metric by name finds the exact neighbours when the search is exhaustive", {
  for (metric in names(metric_codes)) {
    fixture <- local_search_fixture(n = 60, metric = metric)
    exact <- brute_force_knn(fixture$x, fixture$query[1:10, ], 4, metric_codes[[metric]])
    found <- annoy_search(fixture$index, fixture$query[1:10, ], k = 4, search_k = 100000)
    expect_identical(found$index, exact$index, label = metric)
    expect_equal(found$distance, exact$distance, tolerance = 1e-5, label = metric)

    self_exact <- brute_force_knn(fixture$x, fixture$x, 4, metric_codes[[metric]],
                                  exclude_self = TRUE)
    self_found <- annoy_search(fixture$index, k = 4, search_k = 100000)
    expect_identical(self_found$index, self_exact$index, label = metric)
  }
})

test_that("a handle searches like the one-shot search, which leaves nothing open", {
  fixture <- local_search_fixture()
  one_shot <- annoy_search(fixture$index, fixture$query, k = 4)
  expect_false(is_open(fixture$index$path) || is_mapped(fixture$index$path))
  by_path <- annoy_search(fixture$index$path, fixture$query, k = 4)
  # A search that fails part-way leaves nothing open either.
  bad_query <- make_big(fixture$query)
  bad_query[100, 1] <- NA
  expect_error(annoy_search(fixture$index, bad_query, k = 4), "non-finite")
  expect_false(is_open(fixture$index$path) || is_mapped(fixture$index$path))

  handle <- annoy_open(fixture$index$path)
  withr::defer(annoy_close(handle))
  expect_true(annoy_is_loaded(handle))
  expect_identical(annoy_search(handle, fixture$query, k = 4), one_shot)
  expect_identical(annoy_search(handle, fixture$query, k = 4), one_shot)
  expect_identical(by_path, one_shot)
  expect_identical(names(one_shot), c("index", "distance"))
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

test_that("a query without rows gives empty results", {
  fixture <- local_search_fixture()
  found <- annoy_search(fixture$index, fixture$query[0, , drop = FALSE], k = 3)
  expect_identical(dim(found$index), c(0L, 3L))
  expect_identical(dim(found$distance), c(0L, 3L))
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
