# Index handles: searches through a handle and in one call alike, a handle's
# own mapping, closing, handles restored from disk or dropped, failed
# searches and opens that leave things as they were, and objects that are not
# handles.

# An index of clustered points without a search graph, removed when the
# calling test ends, with queries of the same dimension.
local_handle_fixture <- function(metric = "euclidean", n = 60, n_dim = 4, envir = parent.frame()) {
  reference <- clustered_points(n, n_dim, seed = 3)
  index <- annoy_build(reference, local_index_path(envir = envir), metric = metric, n_trees = 10,
                       seed = 42, graph = FALSE)
  list(index = index, path = index$path, reference = reference,
       query = clustered_points(9, n_dim, seed = 4))
}

# A handle on `fixture`'s index, closed when the calling test ends.
local_handle <- function(fixture, prefault = FALSE, envir = parent.frame()) {
  handle <- annoy_open(fixture$index, prefault = prefault)
  withr::defer(annoy_close(handle), envir = envir)
  handle
}

expect_released <- function(path, info = NULL) {
  expect_false(is_mapped(path), info = info)
  expect_false(is_open(path), info = info)
}

closed <- "open the index again with annoy_open\\(\\)"

test_that("a handle answers repeated searches exactly like the search in one call", {
  for (metric in names(metric_codes)) {
    fixture <- local_handle_fixture(metric)
    query_big <- make_big(fixture$query, layout = "separated")
    one_call <- list(query = annoy_search(fixture$index, fixture$query, k = 4),
                     big = annoy_search(fixture$index, query_big, k = 4),
                     self = annoy_search(fixture$index, k = 3))
    expect_identical(names(one_call$query), c("index", "distance"))
    expect_identical(dim(one_call$query$index), c(9L, 4L))
    # By path, and with the file read in when it is mapped, alike.
    expect_identical(annoy_search(fixture$path, fixture$query, k = 4), one_call$query,
                     label = metric)
    expect_identical(annoy_search(fixture$index, fixture$query, k = 4, prefault = TRUE),
                     one_call$query, label = metric)
    # A search in one call leaves the file neither open nor mapped.
    expect_released(fixture$path, metric)

    handle <- local_handle(fixture, prefault = metric %in% c("angular", "dot"))
    expect_true(annoy_is_loaded(handle))
    for (repeat_search in 1:2) {
      expect_identical(annoy_search(handle, fixture$query, k = 4), one_call$query, label = metric)
    }
    expect_identical(annoy_search(handle, query_big, k = 4), one_call$big, label = metric)
    expect_identical(annoy_search(handle, k = 3), one_call$self, label = metric)
    expect_true(annoy_is_loaded(handle))
  }
  # A search in one call that fails part-way leaves nothing open either.
  fixture <- local_handle_fixture()
  bad_query <- make_big(fixture$query)
  bad_query[7, 1] <- NA
  expect_error(annoy_search(fixture$index, bad_query, k = 4), "non-finite")
  expect_released(fixture$path)
})

test_that("a handle keeps searching its own mapping after the file is removed", {
  fixture <- local_handle_fixture()
  handle <- local_handle(fixture)
  before <- list(query = annoy_search(handle, fixture$query, k = 3),
                 self = annoy_search(handle, k = 3))
  unlink(fixture$path)
  expect_false(file.exists(fixture$path))
  expect_identical(annoy_search(handle, fixture$query, k = 3), before$query)
  expect_identical(annoy_search(handle, k = 3), before$self)
})

test_that("closing unloads the index once, and a closed handle is refused by every call", {
  fixture <- local_handle_fixture()
  handle <- annoy_open(fixture$index)
  expect_true(is_mapped(fixture$path))
  expect_output(print(handle), "  loaded")

  expect_true(annoy_close(handle))
  expect_released(fixture$path)
  expect_false(annoy_close(handle))
  expect_false(annoy_is_loaded(handle))
  expect_output(print(handle), "not loaded")
  nn <- annoy_search(fixture$index, k = 3)
  calls <- list(function() annoy_search(handle, fixture$query, k = 2),
                function() annoy_search(handle, k = 2),
                function() annoy_recall(handle, fixture$reference, k = 2),
                function() annoy_refine(handle, nn))
  for (call in calls) expect_error(call(), closed, class = "torvinex_error")
  expect_false(annoy_is_loaded(handle))
})

test_that("two handles on one file are independent", {
  fixture <- local_handle_fixture("manhattan")
  first <- annoy_open(fixture$index)
  second <- local_handle(fixture)
  expected <- annoy_search(second, fixture$query, k = 3)

  expect_true(annoy_close(first))
  expect_false(annoy_is_loaded(first))
  expect_true(annoy_is_loaded(second))
  expect_true(is_mapped(fixture$path))
  expect_identical(annoy_search(second, fixture$query, k = 3), expected)
  expect_error(annoy_search(first, fixture$query, k = 3), closed, class = "torvinex_error")

  expect_true(annoy_close(second))
  expect_released(fixture$path)
  expect_false(annoy_is_loaded(first))
})

test_that("a handle restored from disk is refused, and the original searches on", {
  fixture <- local_handle_fixture("angular")
  handle <- local_handle(fixture)
  rds <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(handle = handle), rds)
  restored <- list(file = readRDS(rds)$handle, memory = unserialize(serialize(handle, NULL)))
  for (name in names(restored)) {
    expect_false(annoy_is_loaded(restored[[name]]), info = name)
    expect_false(annoy_close(restored[[name]]), info = name)
    expect_error(annoy_search(restored[[name]], fixture$query, k = 2), closed,
                 class = "torvinex_error", info = name)
    expect_error(annoy_search(restored[[name]], k = 2), closed, class = "torvinex_error",
                 info = name)
  }
  # Restoring a copy left the original as it was, and the copy's index opens again.
  expect_true(annoy_is_loaded(handle))
  expect_identical(dim(annoy_search(handle, fixture$query, k = 2)$index), c(9L, 2L))
  reopened <- annoy_open(restored$file$index)
  expect_true(annoy_is_loaded(reopened))
  expect_true(annoy_close(reopened))
})

test_that("a dropped handle is unloaded when the garbage collector reclaims it", {
  fixture <- local_handle_fixture()
  dropped <- annoy_open(fixture$index)
  expect_true(is_mapped(fixture$path))
  rm(dropped)
  invisible(gc())
  expect_released(fixture$path)

  # A dropped handle that was already closed is reclaimed without trouble,
  # and the file can be opened again afterwards.
  closed_handle <- annoy_open(fixture$index)
  expect_true(annoy_close(closed_handle))
  rm(closed_handle)
  invisible(gc())
  reopened <- local_handle(fixture)
  expect_true(annoy_is_loaded(reopened))
  expect_identical(annoy_search(reopened, fixture$query, k = 3),
                   annoy_search(fixture$index, fixture$query, k = 3))
})

test_that("a failed search leaves the handle open and searchable at once", {
  local_float_casts()
  fixture <- local_handle_fixture()
  handle <- local_handle(fixture)
  query <- fixture$query
  expected <- annoy_search(handle, query, k = 3)
  with_value <- function(value, row, col) replace(query, cbind(row, col), value)
  outputs <- function(index_type = "integer", rows = 9, distance_type = "double") {
    list(index_out = bigmemory::big.matrix(rows, 3, type = index_type),
         distance_out = bigmemory::big.matrix(rows, 3, type = distance_type))
  }
  cases <- list(
    list(args = list(query = query[, 1:3]), message = "`query` must have 4 columns"),
    list(args = list(query = cbind(query, 0)), message = "`query` must have 4 columns"),
    list(args = list(query = with_value(NA, 5, 2)),
         message = "`query` must not contain missing or infinite values"),
    list(args = list(query = make_big(with_value(-Inf, 9, 4))),
         message = "Query matrix contains non-finite values \\(query row 9\\)"),
    list(args = list(query = make_big(with_value(NaN, 1, 1), type = "float")),
         message = "Query matrix contains non-finite values \\(query row 1\\)"),
    list(args = c(list(query = query), outputs(index_type = "double")),
         message = "`index_out` must be a big.matrix of type \"integer\""),
    list(args = c(list(query = query), outputs(rows = 8)), message = "`index_out` must have 9 rows"),
    list(args = c(list(query = query), outputs(distance_type = "integer")),
         message = "`distance_out` must be a big.matrix of type \"double\" or \"float\""),
    list(args = list(query = query, k = 0), message = "`k` must be a positive whole number"),
    list(args = list(query = query, block_size = 0),
         message = "`block_size` must be a positive whole number")
  )
  for (case in cases) {
    args <- modifyList(list(index = handle, k = 3), case$args)
    expect_error(do.call(annoy_search, args), case$message, class = "torvinex_error",
                 info = case$message)
    expect_true(annoy_is_loaded(handle), info = case$message)
    expect_identical(annoy_search(handle, query, k = 3), expected, info = case$message)
  }
  expect_true(is_mapped(fixture$path))
})

test_that("objects that are not handles are never taken for one", {
  fixture <- local_handle_fixture()
  handle <- local_handle(fixture)
  values <- matrix(as.double(1:12), 3, 4)
  bm <- make_big(values)

  for (object in list(NULL, 1, "handle", list(), bm, fixture$index)) {
    for (call in list(annoy_is_loaded, annoy_close)) {
      expect_error(call(object), "`handle` must be a handle from annoy_open\\(\\)",
                   class = "torvinex_error")
    }
  }
  # A handle put together by hand around anything but an index's pointer,
  # such as a big.matrix's, is one that is not loaded; closing it touches
  # nothing.
  for (pointer in list(bm@address, NULL, 1, "pointer")) {
    forged <- structure(list(pointer = pointer, index = fixture$index), class = "annoy_handle")
    expect_false(annoy_is_loaded(forged))
    expect_false(annoy_close(forged))
    expect_error(annoy_search(forged, fixture$query, k = 2), closed, class = "torvinex_error")
  }
  expect_identical(bm[, ], values)
  searches <- list(
    list(index = 1, message = "`index` must be an index from annoy_build\\(\\) or annoy_index\\(\\)"),
    list(index = list(handle), message = "`index` must be an index from annoy_build"),
    list(index = bm, message = "`index` must be an index from annoy_build"),
    list(index = "handle", message = "the index file .*handle does not exist")
  )
  for (case in searches) {
    expect_error(annoy_search(case$index, fixture$query, k = 2), case$message,
                 class = "torvinex_error")
  }
  expect_identical(bm[, ], values)
  expect_true(annoy_is_loaded(handle))
})

test_that("a handle given where a matrix belongs is refused and keeps searching", {
  fixture <- local_handle_fixture()
  handle <- local_handle(fixture)
  expected <- annoy_search(handle, fixture$query, k = 3)
  index_out <- bigmemory::big.matrix(9, 3, type = "integer")
  new_path <- local_index_path()
  for (x in list(handle, handle$pointer)) {
    expect_error(annoy_build(x, new_path), "`x` must be a big.matrix", class = "torvinex_error")
  }
  expect_false(file.exists(new_path))
  cases <- list(
    list(args = list(query = handle), message = "`query` must be a big.matrix"),
    list(args = list(query = handle$pointer), message = "`query` must be a big.matrix"),
    list(args = list(query = fixture$query, index_out = handle),
         message = "`index_out` must be NULL, a big.matrix"),
    list(args = list(query = fixture$query, index_out = index_out, distance_out = handle),
         message = "`distance_out` must be NULL, a big.matrix")
  )
  for (given in list(handle, fixture$index)) {
    for (case in cases) {
      expect_error(do.call(annoy_search, c(list(given, k = 3), case$args)), case$message,
                   class = "torvinex_error")
    }
  }
  expect_true(annoy_is_loaded(handle))
  expect_identical(annoy_search(handle, fixture$query, k = 3), expected)
})
