# The original routines' failure texts, word for word: they name no row (the
# R API does), the rows searched before a failing one stay written into
# big.matrix outputs, and the build refuses another element type before it
# looks at the metric code.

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
  cases <- c(
    # bigmemory stores NA, Inf and -Inf in a float big.matrix as its NA value
    # (FLT_MIN): NaN is the float matrix's one non-finite value.
    lapply(non_finite, function(value) list(text = reference,
                                            call = function() build(with_value(x, 5, value)))),
    list(list(text = reference, call = function() build(with_value(x, 5, NaN), type = "float"))),
    list(list(text = stored_type, call = function() build(round(x * 10), type = "integer",
                                                          metric = 7L)),
         list(text = stored_type, call = function() build(round(x * 10), type = "integer"))),
    unlist(lapply(names(search), function(how) c(
      lapply(non_finite, function(value) list(
        text = queries,
        call = function() search[[how]](FALSE, NULL, with_value(query, 2, value), 3L, NULL, NULL))),
      list(list(text = queries,
                call = function() search[[how]](FALSE, make_big(with_value(query, 2, Inf))@address,
                                                NULL, 3L, NULL, NULL)),
           list(text = fewer, call = function() search[[how]](TRUE, NULL, NULL, 40L, NULL, NULL)),
           list(text = fewer, call = function() search[[how]](FALSE, NULL, query, 41L, NULL,
                                                             NULL))))), recursive = FALSE))
  for (i in seq_along(cases)) {
    failure <- tryCatch(cases[[i]]$call(), error = identity)
    expect_s3_class(failure, "Rcpp::exception")
    expect_identical(tryCatch(conditionMessage(failure), error = function(e) "no error"),
                     cases[[i]]$text, label = paste("case", i))
  }

  # The rows before the failing one are written into big.matrix outputs.
  exact <- brute_force_knn(x, query[1:2, ], 3L, 1L)
  for (how in names(search)) {
    index_out <- bigmemory::big.matrix(5, 3, type = "integer", init = 0L)
    distance_out <- bigmemory::big.matrix(5, 3, type = "double", init = 0)
    failure <- tryCatch(search[[how]](FALSE, NULL, with_value(query, 3, NA), 3L,
                                      index_out@address, distance_out@address),
                        error = conditionMessage)
    expect_identical(failure, queries, label = how)
    expect_identical(index_out[1:2, ], exact$index, label = how)
    expect_equal(distance_out[1:2, ], exact$distance, tolerance = 1e-6, label = how)
  }
})
