# The six original routines, called as callers outside the package call
# them: their registration, results, failure texts, progress lines and seeds.

original_arity <- c(cpp_annoy_build_bigmatrix = 9L, cpp_annoy_open_index = 5L,
                    cpp_annoy_is_loaded = 1L, cpp_annoy_close_index = 1L,
                    cpp_annoy_handle_search = 10L, cpp_annoy_search = 14L)

# Forty clustered rows of dimension 4, with a builder through the original
# routine and an index built from them with seed 42.
local_original_fixture <- function(envir = parent.frame()) {
  x <- clustered_points(40, 4, seed = 3)
  build <- function(path, seed = 42L, use_seed = TRUE, n_threads = 1L, verbose = FALSE,
                    metric = 1L, n_trees = 10L) {
    routine("cpp_annoy_build_bigmatrix", make_big(x, envir = envir)@address, metric, path,
            n_trees, seed, use_seed, n_threads, 16L, verbose)
  }
  path <- local_index_path(envir)
  build(path)
  list(x = x, build = build, path = path, query = x[c(1, 9, 17, 25, 33), ] + 0.01)
}

test_that("the original routines keep their names and numbers of arguments", {
  registered <- getDLLRegisteredRoutines("torvinex")$.Call
  for (name in names(original_arity)) {
    symbol <- paste0("_torvinex_", name)
    expect_identical(registered[[symbol]]$numParameters, original_arity[[name]], label = name)
    expect_error(do.call(routine, c(list(name), rep(list(NULL), original_arity[[name]] + 1L))),
                 sprintf("(%d), expecting %d for '%s'", original_arity[[name]] + 1L,
                         original_arity[[name]], symbol),
                 fixed = TRUE)
  }
})

test_that("the original build returns the shape and prints a line per block on any thread count", {
  f <- local_original_fixture()
  build_lines <- sprintf("Building Annoy index: block %d/3 (%d rows)", 1:3, c(16L, 16L, 8L))
  for (n_threads in 1:2) {
    expect_identical(capture.output(built <- f$build(local_index_path(), n_threads = n_threads,
                                                     verbose = TRUE)),
                     build_lines, label = n_threads)
    expect_identical(built, list(n_ref = 40L, n_dim = 4L), label = n_threads)
  }
})

test_that("the original searches find the exact neighbours and write outputs of their shape", {
  f <- local_original_fixture()
  handle <- routine("cpp_annoy_open_index", 1L, f$path, 40L, 4L, FALSE)
  withr::defer(routine("cpp_annoy_close_index", handle))
  exact <- brute_force_knn(f$x, f$query, 3L, 1L)
  search_lines <- sprintf("Searching Annoy index: block %d/3 (%d queries)", 1:3, c(2L, 2L, 1L))
  searches <- list(
    handle = function(...) routine("cpp_annoy_handle_search", handle, FALSE, NULL, f$query, 3L,
                                   400L, ..., 2L, TRUE),
    one_shot = function(...) routine("cpp_annoy_search", 1L, f$path, 40L, 4L, FALSE, NULL,
                                     f$query, 3L, 400L, ..., FALSE, 2L, TRUE))
  for (how in names(searches)) {
    expect_identical(capture.output(found <- searches[[how]](NULL, NULL)), search_lines,
                     label = how)
    expect_identical(names(found), c("index", "distance", "n_query"), label = how)
    expect_identical(found$index, exact$index, label = how)
    expect_equal(found$distance, exact$distance, tolerance = 1e-6, label = how)
    expect_identical(found$n_query, 5L, label = how)

    index_out <- bigmemory::big.matrix(5, 3, type = "integer")
    distance_out <- bigmemory::big.matrix(5, 3, type = "double")
    capture.output(written <- searches[[how]](index_out@address, distance_out@address))
    expect_identical(written, list(n_query = 5L), label = how)
    expect_identical(index_out[, ], found$index, label = how)
    expect_identical(distance_out[, ], found$distance, label = how)
    # Outputs must be exactly n_query x k, with double distances.
    taller <- bigmemory::big.matrix(6, 3, type = "integer")
    expect_error(searches[[how]](taller@address, NULL), "^`xpIndex` must have shape `n_query x k`$",
                 class = "Rcpp::exception", label = how)
    floats <- bigmemory::big.matrix(5, 3, type = "float")
    expect_error(searches[[how]](index_out@address, floats@address),
                 "^`xpDistance` big.matrix must store doubles$", class = "Rcpp::exception",
                 label = how)
  }
})

test_that("the original self-search leaves each row out, and a handle closes once", {
  f <- local_original_fixture()
  handle <- routine("cpp_annoy_open_index", 1L, f$path, 40L, 4L, FALSE)
  expect_true(routine("cpp_annoy_is_loaded", handle))
  self <- routine("cpp_annoy_handle_search", handle, TRUE, NULL, NULL, 2L, 400L, NULL, NULL,
                  64L, FALSE)
  expect_identical(dim(self$index), c(40L, 2L))
  expect_identical(self$index, brute_force_knn(f$x, f$x, 2L, 1L, exclude_self = TRUE)$index)
  expect_true(routine("cpp_annoy_close_index", handle))
  expect_false(routine("cpp_annoy_close_index", handle))
  expect_false(routine("cpp_annoy_is_loaded", handle))
})

test_that("the original routines fail with the library's texts, as Rcpp's exceptions", {
  # The index library's own texts for a file it cannot load, also where the
  # structural check of the file would have seen the problem first.
  f <- local_original_fixture()
  handle <- routine("cpp_annoy_open_index", 1L, f$path, 40L, 4L, FALSE)
  routine("cpp_annoy_close_index", handle)
  empty <- local_index_path()
  file.create(empty)
  missing <- file.path(tempdir(), "no-such-dir", "index.ann")
  fewer_nodes <- local_index_path()
  writeBin(readBin(f$path, "raw", 30 * (16 + 4 * 4)), fewer_nodes)
  other_dim <- Find(function(n_dim) file.size(f$path) %% (16 + 4 * n_dim) != 0, 5:20)
  loads <- function(path, metric = 1L, n_ref = 40L, n_dim = 4L) {
    list(function() routine("cpp_annoy_open_index", metric, path, n_ref, n_dim, FALSE),
         function() routine("cpp_annoy_search", metric, path, n_ref, n_dim, FALSE, NULL, f$query,
                            3L, -1L, NULL, NULL, FALSE, 64L, FALSE))
  }
  unsupported <- "^Unsupported metric code$"
  item_count <- "^Loaded Annoy index item count does not match recorded metadata$"
  cases <- list(
    list(calls = loads(missing), message = "^Unable to open: No such file or directory \\(2\\)$",
         library = TRUE),
    list(calls = loads(empty), message = "^Size of file is zero: .+ \\(-?[0-9]+\\)$",
         library = TRUE),
    list(calls = loads(f$path, n_ref = 41L), message = item_count),
    list(calls = loads(fewer_nodes), message = item_count),
    list(calls = loads(f$path, n_dim = other_dim),
         message = paste0("^Index size is not a multiple of vector size\\. Ensure you are ",
                          "opening using the same metric you used to create the index\\.: ",
                          ".+ \\(-?[0-9]+\\)$"),
         library = TRUE),
    list(calls = c(loads(missing, metric = 5L), loads(missing, metric = 6L),
                   loads(missing, metric = 0L),
                   lapply(c(5L, 6L, 7L, NA),
                          function(metric) function() f$build(missing, metric = metric))),
         message = unsupported),
    list(calls = list(function() routine("cpp_annoy_handle_search", handle, FALSE, NULL, f$query,
                                         3L, -1L, NULL, NULL, 64L, FALSE)),
         message = "^The Annoy index handle is not loaded$"),
    list(calls = list(function() routine("cpp_annoy_handle_search", make_big(f$x)@address, TRUE,
                                         NULL, NULL, 1L, -1L, NULL, NULL, 64L, FALSE)),
         message = "^`index` is not an Annoy index handle$")
  )
  for (case in cases) {
    for (call in case$calls) {
      console <- capture.output(failure <- tryCatch(call(), error = identity), type = "message")
      expect_match(conditionMessage(failure), case$message)
      expect_identical(class(failure), c("Rcpp::exception", "C++Error", "error", "condition"))
      # The library's texts are also its diagnostic lines on the error console.
      expect_identical(console, if (isTRUE(case$library)) conditionMessage(failure) else character())
    }
  }
  expect_false(file.exists(missing))
  # Files the library loaded before they were refused are unmapped and closed.
  for (refused in c(f$path, fewer_nodes)) {
    expect_false(is_mapped(refused))
    expect_false(is_open(refused))
  }
})

test_that("the original build takes the library's seed unless told to use the one given, on one thread", {
  # Neither draws from R's random numbers.
  f <- local_original_fixture()
  file_of <- function(seed, use_seed, n_threads = 1L) {
    built <- local_index_path(parent.frame())
    f$build(built, seed = seed, use_seed = use_seed, n_threads = n_threads)
    md5(built)
  }
  withr::with_seed(7, {
    before <- .Random.seed
    unseeded <- file_of(99L, FALSE)
    expect_identical(.Random.seed, before)
  })
  expect_identical(file_of(-5L, FALSE), unseeded)
  expect_identical(file_of(42L, TRUE), md5(f$path))
  # The library's single-threaded build, whatever `n_threads` says.
  expect_identical(file_of(42L, TRUE, n_threads = 3L), md5(f$path))
  expect_false(file_of(-42L, TRUE) %in% c(md5(f$path), unseeded))
})
