# Module entry: the routine table, argument conversion and the conditions
# that failures become in R.

# The error that `expr` raises, or NULL when it raises none.
caught_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
}

routine_arity <- c(cpp_annoy_build_bigmatrix = 9L, cpp_annoy_open_index = 5L,
                   cpp_annoy_is_loaded = 1L, cpp_annoy_close_index = 1L,
                   cpp_annoy_handle_search = 10L, cpp_annoy_search = 14L,
                   cpp_annoy_build_index = 8L, cpp_annoy_search_rows = 18L,
                   cpp_annoy_attach_graph = 3L, cpp_annoy_build_graph = 6L,
                   cpp_annoy_refine_graph = 11L, cpp_annoy_open_recorded = 7L,
                   cpp_index_fingerprint = 4L, cpp_index_identity = 6L,
                   cpp_inspect_index_file = 3L, cpp_lock_file = 2L, cpp_unlock_file = 3L,
                   cpp_file_checksum = 2L, cpp_write_new_file = 2L, cpp_replace_file = 2L,
                   cpp_commit_index = 5L, cpp_read_record_file = 2L, cpp_process_alive = 1L)

test_that("the routines are registered alone and R refuses other argument counts", {
  registered <- getDLLRegisteredRoutines("torvinex")
  calls <- registered$.Call
  expect_identical(
    vapply(calls, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
    unname(routine_arity)
  )
  expect_identical(vapply(calls, function(r) r$name, character(1), USE.NAMES = FALSE),
                   paste0("_torvinex_", names(routine_arity)))
  expect_length(registered$.C, 0)
  expect_length(registered$.Fortran, 0)
  expect_length(registered$.External, 0)
  expect_false(getLoadedDLLs()[["torvinex"]][["dynamicLookup"]])

  for (name in names(routine_arity)) {
    arity <- routine_arity[[name]]
    for (n in c(arity - 1L, arity + 1L)) {
      err <- caught_error(do.call(routine, c(list(name), rep(list(NULL), n))))
      expect_match(conditionMessage(err),
                   sprintf("(%d), expecting %d for '_torvinex_%s'", n, arity, name),
                   fixed = TRUE)
      expect_false(inherits(err, "C++Error"))
    }
  }
})

test_that("malformed arguments are refused by Rcpp's conversion before the routine runs", {
  bm <- make_big(matrix(1, 3, 2))
  path <- local_index_path()
  build_args <- list(bm@address, 1L, path, 10L, 42L, TRUE, 1L, 4L, FALSE)
  open_args <- list(1L, path, 3L, 2L, FALSE)
  search_args <- list(1L, path, 3L, 2L, FALSE, NULL, matrix(0, 1, 2), 1L, -1L, NULL, NULL,
                      FALSE, 4L, FALSE)
  handle_args <- list(NULL, FALSE, NULL, matrix(0, 1, 2), 1L, -1L, NULL, NULL, 4L, FALSE)
  single <- function(n) sprintf("Expecting a single value: [extent=%d].", n)
  cases <- list(
    list("cpp_annoy_build_bigmatrix", build_args, 4, c(1L, 2L), single(2)),
    list("cpp_annoy_build_bigmatrix", build_args, 8, integer(0), single(0)),
    list("cpp_annoy_build_bigmatrix", build_args, 9, c(TRUE, FALSE), single(2)),
    list("cpp_annoy_build_bigmatrix", build_args, 3, character(0),
         "Expecting a single string value: [type=character; extent=0]."),
    list("cpp_annoy_build_bigmatrix", build_args, 3, c(path, path),
         "Expecting a single string value: [type=character; extent=2]."),
    list("cpp_annoy_build_bigmatrix", build_args, 3, 1L,
         "Expecting a single string value: [type=integer; extent=1]."),
    list("cpp_annoy_build_bigmatrix", build_args, 2, "1",
         "Not compatible with requested type: [type=character; target=integer]."),
    list("cpp_annoy_open_index", open_args, 2, character(0),
         "Expecting a single string value: [type=character; extent=0]."),
    list("cpp_annoy_search", search_args, 8, 1:2, single(2)),
    list("cpp_annoy_handle_search", handle_args, 9, 1:2, single(2))
  )
  for (case in cases) {
    args <- case[[2]]
    args[case[[3]]] <- list(case[[4]])
    err <- caught_error(do.call(routine, c(list(case[[1]]), args)))
    info <- paste(case[[1]], case[[5]])
    expect_identical(conditionMessage(err), case[[5]], info = info)
    expect_identical(class(err), c("Rcpp::not_compatible", "C++Error", "error", "condition"),
                     info = info)
    expect_false(file.exists(path), info = info)
  }
})

test_that("numbers and logicals are coerced the way R coerces them", {
  bm <- make_big(clustered_points(10, 3))
  expected <- local_index_path()
  build_index(bm, expected, metric = 1L, n_trees = 5L, seed = 42L, use_seed = TRUE)
  path <- local_index_path()
  # 1.9 and 5.5 truncate to 1 and 5, 42.7 to 42, 1 is true, 4.7 is 4 and NA is true.
  out <- capture.output(
    result <- routine("cpp_annoy_build_bigmatrix", bm@address, 1.9, path, 5.5, 42.7, 1L, 1,
                      4.7, NA)
  )
  expect_identical(result, list(n_ref = 10L, n_dim = 3L))
  expect_identical(out, paste("Building Annoy index:",
                              c("block 1/3 (4 rows)", "block 2/3 (4 rows)", "block 3/3 (2 rows)")))
  expect_identical(md5(path), md5(expected))
})

test_that("a failure raised by the module is an Rcpp exception condition in R", {
  bm <- make_big(matrix(1, 3, 2))
  path <- local_index_path()
  failures <- list(
    build = function() build_index(bm, path, metric = 7L),
    open = function() routine("cpp_annoy_open_index", 7L, path, 3L, 2L, FALSE),
    search = function() search_index(path, 3L, 2L, metric = 7L, query = matrix(0, 1, 2))
  )
  for (name in names(failures)) {
    expect_identical(tryCatch(failures[[name]](), error = function(e) class(e)),
                     c("Rcpp::exception", "C++Error", "error", "condition"), info = name)
    expect_identical(conditionMessage(caught_error(failures[[name]]())),
                     "Unsupported metric code", info = name)
  }
  # The module keeps working after a failure.
  expect_identical(build_index(bm, path), list(n_ref = 3L, n_dim = 2L))
})
