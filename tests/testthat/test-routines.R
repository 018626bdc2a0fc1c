# The wrappers around the routines: the conditions raised for failures of
# every kind, and R's random-number state.

# The condition raised by `expr`, or NULL when it succeeds.
failure_of <- function(expr) tryCatch({
  expr
  NULL
}, error = function(condition) condition)

test_that("failures reach R as Rcpp exception errors, whatever the global environment defines", {
  # Conditions are signalled with base R's stop, not with one the user defines.
  assign("stop", function(...) "intercepted", envir = globalenv())
  withr::defer(rm("stop", envir = globalenv()))
  bm <- make_big(clustered_points(5, 2, seed = 3))
  path <- local_index_path()
  missing <- tempfile("missing-", fileext = ".ann")
  cases <- list(
    list(call = quote(build_index(bm, path, metric = 7L)),
         message = "^Unsupported metric code$"),
    list(call = quote(build_index(bm, path, metric = NA_integer_)),
         message = "^Unsupported metric code$"),
    list(call = quote(routine("cpp_annoy_open_index", 1L, missing, 5L, 2L, FALSE)),
         message = "^cannot open the index file .*: No such file or directory$"),
    list(call = quote(search_index(missing, 5L, 2L, query = diag(2))),
         message = "^cannot open the index file .*: No such file or directory$"),
    list(call = quote(routine("cpp_annoy_handle_search", bm@address, TRUE, NULL, NULL, 1L, -1L,
                              NULL, NULL, 64L, FALSE)),
         message = "^`index` is not an Annoy index handle$")
  )
  for (case in cases) {
    label <- deparse(case$call)[1]
    failure <- NULL
    # Keeps any line the library prints out of the test's output.
    capture.output(failure <- failure_of(eval(case$call)), type = "message")
    expect_match(conditionMessage(failure), case$message, label = label)
    expect_identical(class(failure), c("Rcpp::exception", "C++Error", "error", "condition"),
                     label = label)
  }
})

test_that("routines neither draw from nor depend on R's random-number generator", {
  x <- clustered_points(200, 3, seed = 4)
  bm <- make_big(x)
  first <- local_index_path()
  second <- local_index_path()
  withr::with_seed(7, {
    before <- .Random.seed
    build_index(bm, first, n_trees = 3L, use_seed = FALSE)
    search_index(first, 200L, 3L, query = x)
    expect_identical(.Random.seed, before)
  })
  withr::with_seed(8, build_index(bm, second, n_trees = 3L, use_seed = FALSE))
  expect_identical(tools::md5sum(second)[[1]], tools::md5sum(first)[[1]])
})
