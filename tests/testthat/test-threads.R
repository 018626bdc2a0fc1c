# Searches and builds on several threads: the same answers for every thread
# count, source and destination, the lowest failing row named, interrupts
# that leave nothing running or mapped, and errors of the package's class.

local_thread_fixture <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir("threads-", .local_envir = envir)
  x <- clustered_points(400, 6, seed = 21)
  index <- annoy_build(x, file.path(dir, "index.ann"), n_trees = 5, seed = 2, n_threads = 1)
  list(x = x, index = index, query = clustered_points(333, 6, seed = 22), dir = dir)
}

test_that("every thread count gives identical results for every source and destination", {
  fixture <- local_thread_fixture()
  query <- fixture$query
  sources <- list(dense = query, big = make_big(query), separated = make_big(query, "double", "separated"),
                  self = NULL)
  handle <- annoy_open(fixture$index)
  withr::defer(annoy_close(handle))
  for (name in names(sources)) {
    search <- function(n_threads, ...) {
      annoy_search(handle, sources[[name]], k = 7, search_k = 300, n_threads = n_threads,
                   block_size = 16, ...)
    }
    expected <- search(1)
    n_rows <- nrow(expected$index)
    # 2 threads, and more threads than blocks.
    for (n_threads in c(2, 64)) {
      expect_identical(search(n_threads), expected, label = paste(name, n_threads))
    }
    outputs <- list(index = make_big(matrix(-1L, n_rows, 7), "integer", "filebacked"),
                    distance = make_big(matrix(-1, n_rows, 7), "double", "submatrix"))
    search(2, index_out = outputs$index, distance_out = outputs$distance)
    expect_identical(outputs$index[, ], expected$index, label = name)
    expect_identical(outputs$distance[, ], expected$distance, label = name)
    floats <- withr::with_options(list(bigmemory.typecast.warning = FALSE),
                                  make_big(matrix(-1, n_rows, 7), "float"))
    search(2, index_out = outputs$index, distance_out = floats)
    expect_equal(floats[, ], expected$distance, tolerance = 1e-6, label = name)
  }
  # The results equal the original routines' (which search the forest) for the same handle.
  expect_identical(routine("cpp_annoy_handle_search", handle$pointer, FALSE, NULL, query, 7L,
                           300L, NULL, NULL, 64L, FALSE)[c("index", "distance")],
                   annoy_search(handle, query, k = 7, search_k = 300, n_threads = 2,
                                method = "forest"))
})

test_that("a failing row stops every thread and the lowest one is named", {
  fixture <- local_thread_fixture()
  query <- fixture$query
  query[c(300, 41, 200), 3] <- c(NaN, 1e39, Inf)
  big <- make_big(query)
  for (n_threads in c(1, 2, 8)) {
    expect_error(annoy_search(fixture$index, big, k = 3, n_threads = n_threads, block_size = 8),
                 "Query matrix contains non-finite values (query row 41)", fixed = TRUE,
                 class = "torvinex_error")
  }
  expect_error(annoy_search(fixture$index, k = 3, search_k = 1, n_threads = 2),
               "fewer than `k` neighbours.*search_k` at least `k` times the number of trees",
               class = "torvinex_error")
})

test_that("subsets and the row itself first follow the one rule of leaving the row out", {
  fixture <- local_thread_fixture()
  all_rows <- annoy_search(fixture$index, k = 5, search_k = 2000)
  rows <- c(400, 3, 3, 150)
  for (n_threads in c(1, 2)) {
    picked <- annoy_search(fixture$index, k = 5, search_k = 2000, subset = rows,
                           n_threads = n_threads)
    expect_identical(picked, lapply(all_rows, function(m) m[rows, ]))
  }
  with_self <- annoy_search(fixture$index, k = 6, search_k = 2000, include_self = TRUE)
  expect_identical(with_self$index, cbind(seq_len(400), all_rows$index))
  expect_identical(with_self$distance, cbind(0, all_rows$distance))
  expect_error(annoy_search(fixture$index, k = 3, subset = c(1, 401)),
               "`subset` must hold row numbers of the index, from 1 to 400",
               class = "torvinex_error")
  expect_error(annoy_search(fixture$index, fixture$query, k = 3, subset = 1),
               "`subset` and `include_self` are only used when `query` is NULL")
})

test_that("an interrupt stops a threaded search, joins its threads and unmaps the file", {
  dir <- withr::local_tempdir("threads-interrupt-")
  x <- clustered_points(20000, 16, seed = 4)
  index <- annoy_build(x, file.path(dir, "long.ann"), n_trees = 10, seed = 1, n_threads = 1)
  outcome <- interrupt_after_a_second(
    annoy_search(index, k = 10, search_k = 200000, n_threads = 2))
  expect_identical(outcome, "interrupt")
  expect_false(is_mapped(index$path))
  expect_false(is_open(index$path))
  expect_identical(dim(annoy_search(index, x[1:2, ], k = 3, n_threads = 2)$index), c(2L, 3L))
})

test_that("a build on several threads writes a searchable index with its thread count", {
  dir <- withr::local_tempdir("threads-build-")
  x <- clustered_points(500, 5, seed = 8)
  one <- annoy_build(x, file.path(dir, "one.ann"), n_trees = 6, seed = 3, n_threads = 1)
  again <- annoy_build(x, file.path(dir, "again.ann"), n_trees = 6, seed = 3, n_threads = 1)
  # Small blocks, so that both threads add rows.
  two <- annoy_build(x, file.path(dir, "two.ann"), n_trees = 6, seed = 3, n_threads = 2,
                     block_size = 16)
  expect_identical(md5(one$path), md5(again$path))
  # The item nodes (16 + 4 x 5 bytes each) open both files, byte for byte.
  item_bytes <- function(path) readBin(path, "raw", 500 * 36)
  expect_identical(item_bytes(two$path), item_bytes(one$path))
  expect_identical(c(one$build_threads, two$build_threads), c(1L, 2L))
  expect_identical(annoy_index(two$path)$build_threads, 2L)
  exact <- brute_force_knn(x, x, 4, metric_codes[["euclidean"]], exclude_self = TRUE)
  expect_identical(annoy_search(two, k = 4, search_k = 5000)$index, exact$index)
  x[c(400, 41, 300), 2] <- c(NaN, Inf, NA)
  for (n_threads in c(1, 2)) {
    expect_error(annoy_build(make_big(x), file.path(dir, "bad.ann"), n_threads = n_threads,
                             block_size = 8),
                 "Reference matrix contains non-finite values (row 41)", fixed = TRUE,
                 class = "torvinex_error")
  }
  expect_error(annoy_build(x, file.path(dir, "bad.ann"), n_threads = 0),
               "`n_threads` must be a positive whole number", class = "torvinex_error")
})
