# The original routines' failure texts, word for word: they name no row (the
# R API does), the rows searched before a failing one stay written into
# big.matrix outputs (and the columns a short self-search row found), the
# build checks `x` and its element type before the metric code, a big.matrix
# query must store doubles or floats, the one-shot search loads the file
# before it looks at the request, and the library's texts are also its
# diagnostic lines on the error console.

test_that("the original routines fail with their exact texts", {
  x <- clustered_points(40, 4, seed = 3)
  path <- local_index_path()
  build <- function(data, type = "double", metric = 1L, to = local_index_path(parent.frame())) {
    stored <- suppressWarnings(make_big(data, type = type))
    routine("cpp_annoy_build_bigmatrix", stored@address, metric, to, 5L, 1L, TRUE, 1L, 16L, FALSE)
  }
  build(x, to = path)
  handle <- routine("cpp_annoy_open_index", 1L, path, 40L, 4L, FALSE)
  withr::defer(routine("cpp_annoy_close_index", handle))
  with_value <- function(data, row, value) {
    data[row, 2] <- value
    data
  }
  query <- x[1:5, ] + 0.01
  search <- list(
    handle = function(self, big, dense, k, ...) {
      routine("cpp_annoy_handle_search", handle, self, big, dense, k, -1L, ..., 2L, FALSE)
    },
    one_shot = function(self, big, dense, k, ...) {
      routine("cpp_annoy_search", 1L, path, 40L, 4L, self, big, dense, k, -1L, ..., FALSE,
              2L, FALSE)
    })
  non_finite <- c(NA, NaN, Inf, -Inf)
  reference <- "Reference matrix contains non-finite values"
  queries <- "Query matrix contains non-finite values"
  fewer <- "Annoy returned fewer than `k` neighbours"
  stored_type <- "`x` big.matrix must store doubles or floats"
  query_type <- "`query` big.matrix must store doubles or floats"
  missing <- file.path(tempdir(), "no-such-dir", "index.ann")
  unable <- "Unable to open: No such file or directory (2)"
  integers <- suppressWarnings(make_big(round(query * 10), type = "integer"))
  cases <- c(
    # bigmemory stores NA, Inf and -Inf in a float big.matrix as its NA value
    # (FLT_MIN): NaN is the float matrix's one non-finite value.
    lapply(non_finite, function(value) list(text = reference,
                                            call = function() build(with_value(x, 5, value)))),
    list(list(text = reference, call = function() build(with_value(x, 5, NaN), type = "float"))),
    list(list(text = stored_type, call = function() build(round(x * 10), type = "integer",
                                                          metric = 7L)),
         list(text = stored_type, call = function() build(round(x * 10), type = "integer")),
         list(text = "Expecting an external pointer: [type=NULL].", call = function()
           routine("cpp_annoy_build_bigmatrix", NULL, 7L, path, 5L, 1L, TRUE, 1L, 0L, FALSE)),
         list(text = "Expecting an external pointer: [type=list].", call = function()
           routine("cpp_annoy_build_bigmatrix", list(), 1L, path, 5L, 1L, TRUE, 1L, 16L, FALSE)),
         list(text = unable, call = function() build(x, to = missing)),
         # The file is loaded before the request is looked at.
         list(text = unable, call = function()
           routine("cpp_annoy_search", 1L, missing, 40L, 4L, FALSE, NULL, NULL, 0L, -1L, NULL,
                   NULL, FALSE, 0L, FALSE))),
    unlist(lapply(names(search), function(how) c(
      lapply(non_finite, function(value) list(
        text = queries,
        call = function() search[[how]](FALSE, NULL, with_value(query, 2, value), 3L, NULL, NULL))),
      list(list(text = queries,
                call = function() search[[how]](FALSE, make_big(with_value(query, 2, Inf))@address,
                                                NULL, 3L, NULL, NULL)),
           list(text = query_type, call = function() search[[how]](FALSE, integers@address, NULL,
                                                                  3L, NULL, NULL)),
           list(text = "Expecting an external pointer: [type=list].",
                call = function() search[[how]](FALSE, list(), NULL, 3L, NULL, NULL)),
           list(text = fewer, call = function() search[[how]](TRUE, NULL, NULL, 40L, NULL, NULL)),
           list(text = fewer, call = function() search[[how]](FALSE, NULL, query, 41L, NULL,
                                                             NULL))))), recursive = FALSE))
  for (i in seq_along(cases)) {
    console <- capture.output(failure <- tryCatch(cases[[i]]$call(), error = identity),
                              type = "message")
    expect_s3_class(failure, c(if (startsWith(cases[[i]]$text, "Expecting")) "Rcpp::not_compatible"
                               else "Rcpp::exception"))
    expect_identical(tryCatch(conditionMessage(failure), error = function(e) "no error"),
                     cases[[i]]$text, label = paste("case", i))
    # Only the library's texts are also its diagnostic lines.
    expect_identical(console, if (identical(cases[[i]]$text, unable)) unable else character(),
                     label = paste("console of case", i))
  }
  expect_false(file.exists(missing))

  # The rows before the failing one are written into big.matrix outputs, and
  # a self-search row that comes back short writes the columns it found: the
  # count of elements written per row (of outputs filled with -7).
  partial <- list(
    list(self = FALSE, dense = with_value(query, 3, NA), k = 3L, text = queries,
         written = c(3, 3, 0, 0, 0)),
    list(self = FALSE, dense = query, k = 41L, text = fewer, written = rep(0, 5)),
    list(self = TRUE, dense = NULL, k = 40L, text = fewer, written = c(39, rep(0, 39))))
  for (how in names(search)) {
    for (case in partial) {
      n <- length(case$written)
      index_out <- bigmemory::big.matrix(n, case$k, type = "integer", init = -7L)
      distance_out <- bigmemory::big.matrix(n, case$k, type = "double", init = -7)
      failure <- tryCatch(search[[how]](case$self, NULL, case$dense, case$k, index_out@address,
                                        distance_out@address),
                          error = conditionMessage)
      expect_identical(failure, case$text, label = how)
      expect_identical(rowSums(index_out[, , drop = FALSE] != -7L), case$written, label = how)
      expect_identical(rowSums(distance_out[, , drop = FALSE] != -7), case$written, label = how)
    }
    # What was written is the search's answer.
    exact <- brute_force_knn(x, query[1:2, ], 3L, 1L)
    index_out <- bigmemory::big.matrix(5, 3, type = "integer", init = 0L)
    distance_out <- bigmemory::big.matrix(5, 3, type = "double", init = 0)
    try(search[[how]](FALSE, NULL, with_value(query, 3, NA), 3L, index_out@address,
                      distance_out@address), silent = TRUE)
    expect_identical(index_out[1:2, ], exact$index, label = how)
    expect_equal(distance_out[1:2, ], exact$distance, tolerance = 1e-6, label = how)
    self_out <- bigmemory::big.matrix(40, 40, type = "integer", init = -7L)
    try(search[[how]](TRUE, NULL, NULL, 40L, self_out@address, NULL), silent = TRUE)
    expect_identical(self_out[1, 1:39],
                     brute_force_knn(x, x[1, , drop = FALSE], 40L, 1L)$index[1, 2:40], label = how)
  }
})

test_that("a failed original build leaves the index it would have replaced", {
  x <- clustered_points(40, 4, seed = 3)
  dir <- withr::local_tempdir()
  path <- file.path(dir, "index.ann")
  build <- function(data) {
    routine("cpp_annoy_build_bigmatrix", make_big(data)@address, 1L, path, 5L, 1L, TRUE, 1L, 16L,
            FALSE)
  }
  build(x)
  Sys.chmod(path, "600")
  before <- md5(path)
  broken <- x
  broken[6, 2] <- NA
  expect_error(build(broken), "^Reference matrix contains non-finite values$")
  expect_identical(md5(path), before)
  expect_identical(list.files(dir), "index.ann")
  build(x * 2)
  expect_false(md5(path) == before)
  expect_identical(list.files(dir), "index.ann")
  expect_identical(format(file.mode(path)), "600")
})
