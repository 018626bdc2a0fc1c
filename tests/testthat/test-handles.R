# Persistent index handles: open, search through the handle, is_loaded, close,
# finalization by the garbage collector, and refusal of foreign pointers.

open_handle <- function(path, built, metric = 1L, prefault = FALSE) {
  routine("cpp_annoy_open_index", metric, path, built$n_ref, built$n_dim, prefault)
}

handle_search <- function(handle, self_search = FALSE, xpQuery = NULL, query = NULL, k = 3L,
                          search_k = -1L, xpIndex = NULL, xpDistance = NULL,
                          block_size = 64L, verbose = FALSE) {
  routine("cpp_annoy_handle_search", handle, self_search, xpQuery, query, k, search_k,
          xpIndex, xpDistance, block_size, verbose)
}

handle_loaded <- function(handle) routine("cpp_annoy_is_loaded", handle)
close_handle <- function(handle) routine("cpp_annoy_close_index", handle)

# A freshly built index file of clustered points, removed when the calling
# test ends, with queries of the same dimension.
local_built_index <- function(metric = 1L, n = 60, n_dim = 4, envir = parent.frame()) {
  reference <- clustered_points(n, n_dim, seed = 3)
  path <- local_index_path(envir = envir)
  built <- build_index(make_big(reference, envir = envir), path, metric = metric)
  query <- clustered_points(9, n_dim, seed = 4)
  list(path = path, built = built, reference = reference, query = query, metric = metric)
}

# Opens a handle on `fixture` that is closed when the calling test ends.
local_handle <- function(fixture, prefault = FALSE, envir = parent.frame()) {
  handle <- open_handle(fixture$path, fixture$built, fixture$metric, prefault)
  withr::defer(close_handle(handle), envir = envir)
  handle
}

test_that("a handle answers repeated searches exactly like the one-shot search", {
  for (metric in metric_codes) {
    fixture <- local_built_index(metric)
    handle <- local_handle(fixture, prefault = metric %% 2 == 0)
    label <- names(metric_codes)[metric_codes == metric]

    expect_identical(typeof(handle), "externalptr")
    expect_null(attributes(handle))
    expect_true(handle_loaded(handle))

    one_shot <- search_index(fixture$path, fixture$built$n_ref, fixture$built$n_dim,
                             metric = metric, query = fixture$query, k = 4L)
    first <- handle_search(handle, query = fixture$query, k = 4L)
    second <- handle_search(handle, query = fixture$query, k = 4L)
    expect_identical(first, one_shot, label = label)
    expect_identical(second, one_shot, label = label)
    expect_identical(dim(first$index), c(9L, 4L))

    query_big <- make_big(fixture$query, layout = "separated")
    expect_identical(handle_search(handle, xpQuery = query_big@address, k = 4L),
                     search_index(fixture$path, fixture$built$n_ref, fixture$built$n_dim,
                                  metric = metric, xpQuery = query_big@address, k = 4L),
                     label = label)

    self_one_shot <- search_index(fixture$path, fixture$built$n_ref, fixture$built$n_dim,
                                  metric = metric, self_search = TRUE, k = 3L)
    expect_identical(handle_search(handle, self_search = TRUE, k = 3L), self_one_shot,
                     label = label)
    expect_true(handle_loaded(handle))
  }
})

test_that("a self-search through a handle finds each row's neighbours without the row itself", {
  fixture <- local_built_index(1L, n = 40, n_dim = 3)
  handle <- local_handle(fixture)
  result <- handle_search(handle, self_search = TRUE, k = 3L, search_k = 100000L,
                          block_size = 7L)
  exact <- brute_force_knn(fixture$reference, fixture$reference, 3L, 1L, exclude_self = TRUE)

  expect_identical(result$n_query, 40L)
  expect_false(any(result$index == seq_len(40)))
  expect_identical(result$index, exact$index)
  expect_equal(result$distance, exact$distance, tolerance = 1e-5)
})

test_that("a handle keeps serving searches from its own mapping after the file is removed", {
  fixture <- local_built_index(1L)
  handle <- local_handle(fixture)
  before <- handle_search(handle, query = fixture$query)
  unlink(fixture$path)

  expect_false(file.exists(fixture$path))
  expect_identical(handle_search(handle, query = fixture$query), before)
  expect_identical(handle_search(handle, self_search = TRUE)$n_query, fixture$built$n_ref)
})

test_that("closing unloads the index once and later searches are refused", {
  fixture <- local_built_index(1L)
  handle <- open_handle(fixture$path, fixture$built)
  expect_true(is_mapped(fixture$path))

  expect_true(close_handle(handle))
  expect_false(is_mapped(fixture$path))
  expect_false(close_handle(handle))
  expect_false(handle_loaded(handle))
  expect_identical(typeof(handle), "externalptr")

  expect_error(handle_search(handle, query = fixture$query), "The Annoy index handle is not loaded",
               fixed = TRUE)
  expect_error(handle_search(handle, self_search = TRUE), "The Annoy index handle is not loaded",
               fixed = TRUE)
  expect_false(handle_loaded(handle))
})

test_that("two handles on one file are independent", {
  fixture <- local_built_index(3L)
  first <- open_handle(fixture$path, fixture$built, metric = 3L)
  second <- local_handle(fixture)
  expected <- handle_search(second, query = fixture$query)

  expect_true(close_handle(first))
  expect_false(handle_loaded(first))
  expect_true(handle_loaded(second))
  expect_true(is_mapped(fixture$path))
  expect_identical(handle_search(second, query = fixture$query), expected)
  expect_error(handle_search(first, query = fixture$query), "The Annoy index handle is not loaded",
               fixed = TRUE)

  expect_true(close_handle(second))
  expect_false(is_mapped(fixture$path))
  expect_false(handle_loaded(first))
})

test_that("a handle restored from a serialised object has a null pointer and is refused", {
  fixture <- local_built_index(2L)
  handle <- local_handle(fixture)
  rds <- tempfile("handle-", fileext = ".rds")
  withr::defer(unlink(rds))
  saveRDS(list(handle = handle), rds)
  restored <- readRDS(rds)$handle

  expect_identical(typeof(restored), "externalptr")
  expect_false(handle_loaded(restored))
  expect_false(close_handle(restored))
  expect_error(handle_search(restored, query = fixture$query),
               "Null Annoy handle pointer for `index`", fixed = TRUE)
  expect_error(handle_search(unserialize(serialize(handle, NULL)), self_search = TRUE),
               "Null Annoy handle pointer for `index`", fixed = TRUE)

  # Restoring a copy leaves the original handle untouched.
  expect_true(handle_loaded(handle))
  expect_identical(handle_search(handle, query = fixture$query)$n_query, 9L)
})

test_that("a dropped handle is unloaded when the garbage collector reclaims it", {
  fixture <- local_built_index(1L)
  dropped <- open_handle(fixture$path, fixture$built)
  expect_true(is_mapped(fixture$path))
  rm(dropped)
  invisible(gc())
  expect_false(is_mapped(fixture$path))

  # A dropped handle that was already closed is reclaimed without trouble,
  # and the file can be opened again afterwards.
  closed <- open_handle(fixture$path, fixture$built)
  expect_true(close_handle(closed))
  rm(closed)
  invisible(gc())
  reopened <- local_handle(fixture)
  expect_true(handle_loaded(reopened))
  expect_identical(handle_search(reopened, query = fixture$query),
                   search_index(fixture$path, fixture$built$n_ref, fixture$built$n_dim,
                                query = fixture$query))
})

test_that("a failed search leaves the handle open and searchable at once", {
  fixture <- local_built_index(1L)
  handle <- local_handle(fixture)
  expected <- handle_search(handle, query = fixture$query)

  with_na <- fixture$query
  with_na[5, 2] <- NA
  with_inf <- fixture$query
  with_inf[9, 4] <- -Inf
  nan_big <- fixture$query
  nan_big[1, 1] <- NaN
  nan_big <- make_big(nan_big)
  double_index <- bigmemory::big.matrix(9, 3, type = "double")
  short_index <- bigmemory::big.matrix(8, 3, type = "integer")
  index_out <- bigmemory::big.matrix(9, 3, type = "integer")
  integer_distance <- bigmemory::big.matrix(9, 3, type = "integer")

  cases <- list(
    list(args = list(query = fixture$query[, 1:3]),
         message = "`query` must have the same number of columns as the indexed reference matrix"),
    list(args = list(query = cbind(fixture$query, 0)),
         message = "`query` must have the same number of columns as the indexed reference matrix"),
    list(args = list(query = with_na), message = "Query matrix contains non-finite values"),
    list(args = list(query = with_inf), message = "Query matrix contains non-finite values"),
    list(args = list(xpQuery = nan_big@address), message = "Query matrix contains non-finite values"),
    list(args = list(query = fixture$query, xpIndex = double_index@address),
         message = "`xpIndex` big.matrix must store integers"),
    list(args = list(query = fixture$query, xpIndex = short_index@address),
         message = "`xpIndex` must have shape `n_query x k`"),
    list(args = list(query = fixture$query, xpIndex = index_out@address,
                     xpDistance = integer_distance@address),
         message = "`xpDistance` big.matrix must store doubles"),
    list(args = list(query = fixture$query, k = 0L), message = "`k` must be at least 1"),
    list(args = list(query = fixture$query, block_size = 0L),
         message = "`block_size` must be at least 1")
  )
  for (case in cases) {
    expect_error(do.call(handle_search, c(list(handle), case$args)), case$message, fixed = TRUE)
    expect_true(handle_loaded(handle), label = case$message)
    expect_identical(handle_search(handle, query = fixture$query), expected, label = case$message)
  }
  expect_true(is_mapped(fixture$path))
})

test_that("results go into big.matrix outputs through a handle", {
  fixture <- local_built_index(1L)
  handle <- local_handle(fixture)
  cases <- list(
    list(self_search = FALSE, n = 9L, with_distance = TRUE),
    list(self_search = FALSE, n = 9L, with_distance = FALSE),
    list(self_search = TRUE, n = 60L, with_distance = TRUE)
  )
  for (case in cases) {
    query <- if (case$self_search) NULL else fixture$query
    expected <- handle_search(handle, self_search = case$self_search, query = query, k = 3L)
    index_out <- bigmemory::big.matrix(case$n, 3, type = "integer", init = 0L)
    distance_out <- if (case$with_distance) bigmemory::big.matrix(case$n, 3, type = "double", init = -1)
    result <- handle_search(handle, self_search = case$self_search, query = query, k = 3L,
                            xpIndex = index_out@address,
                            xpDistance = if (case$with_distance) distance_out@address)

    expect_identical(result, list(n_query = case$n))
    expect_identical(index_out[, ], expected$index)
    if (case$with_distance) expect_identical(distance_out[, ], expected$distance)
  }
  expect_true(handle_loaded(handle))
})

test_that("objects that are not handles are never treated as one", {
  fixture <- local_built_index(1L)
  handle <- local_handle(fixture)
  values <- matrix(as.double(1:12), 3, 4)
  bm <- make_big(values)

  not_handles <- list(NULL, 1, 2L, "handle", c("a", "b"), list(), bm@address)
  for (object in not_handles) {
    expect_false(handle_loaded(object))
    expect_false(close_handle(object))
  }
  # Asking to close the big.matrix pointer must not have touched its data.
  expect_identical(bm[, ], values)
  expect_true(handle_loaded(handle))

  search_cases <- list(
    list(index = NULL, message = "Expecting an external pointer: [type=NULL]."),
    list(index = 1, message = "Expecting an external pointer: [type=double]."),
    list(index = "handle", message = "Expecting an external pointer: [type=character]."),
    list(index = list(handle), message = "Expecting an external pointer: [type=list]."),
    list(index = bm@address, message = "`index` is not an Annoy index handle")
  )
  for (case in search_cases) {
    expect_error(handle_search(case$index, query = fixture$query), case$message, fixed = TRUE)
  }
  expect_identical(bm[, ], values)
})

test_that("a handle handed where a big.matrix is expected is refused", {
  fixture <- local_built_index(1L)
  handle <- local_handle(fixture)
  expected <- handle_search(handle, query = fixture$query)
  index_out <- bigmemory::big.matrix(9, 3, type = "integer")
  new_path <- local_index_path()

  expect_error(routine("cpp_annoy_build_bigmatrix", handle, 1L, new_path, 5L, 1L, TRUE, 1L, 64L,
                       FALSE),
               "`x` is an Annoy index handle, not a big.matrix", fixed = TRUE)
  expect_false(file.exists(new_path))

  cases <- list(
    list(args = list(xpQuery = handle), message = "`query` is an Annoy index handle, not a big.matrix"),
    list(args = list(query = fixture$query, xpIndex = handle),
         message = "`xpIndex` is an Annoy index handle, not a big.matrix"),
    list(args = list(query = fixture$query, xpIndex = index_out@address, xpDistance = handle),
         message = "`xpDistance` is an Annoy index handle, not a big.matrix")
  )
  for (case in cases) {
    expect_error(do.call(handle_search, c(list(handle), case$args)), case$message, fixed = TRUE)
    expect_error(do.call(search_index, c(list(fixture$path, fixture$built$n_ref,
                                              fixture$built$n_dim), case$args)),
                 case$message, fixed = TRUE)
  }
  expect_true(handle_loaded(handle))
  expect_identical(handle_search(handle, query = fixture$query), expected)
})

test_that("a failed open returns no handle and leaves nothing mapped or open", {
  fixture <- local_built_index(1L)
  missing <- file.path(tempdir(), "no-such-dir", "index.ann")
  n_ref <- fixture$built$n_ref
  n_dim <- fixture$built$n_dim
  cases <- list(
    list(metric = 5L, path = fixture$path, n_ref = n_ref, n_dim = n_dim,
         message = "Unsupported metric code"),
    list(metric = 0L, path = fixture$path, n_ref = n_ref, n_dim = n_dim,
         message = "Unsupported metric code"),
    list(metric = 1L, path = missing, n_ref = n_ref, n_dim = n_dim,
         message = "cannot open the index file"),
    list(metric = 1L, path = fixture$path, n_ref = n_ref, n_dim = 0L,
         message = "`n_dim` must be at least 1"),
    list(metric = 1L, path = fixture$path, n_ref = n_ref + 1L, n_dim = n_dim,
         message = "has an item count of 60, not the 61 expected")
  )
  for (case in cases) {
    handle <- "untouched"
    expect_error(handle <- routine("cpp_annoy_open_index", case$metric, case$path, case$n_ref,
                                   case$n_dim, FALSE),
                 case$message, fixed = TRUE)
    expect_identical(handle, "untouched")
    expect_false(is_mapped(case$path), label = case$message)
    expect_false(is_open(case$path), label = case$message)
  }
})
