#' Measure the recall of a kNN result
#'
#' Checks neighbours already found, by [annoy_knn()] or by [annoy_search()]
#' without a query, once the index that found them is gone: draws a sample
#' of the result's rows and compares their neighbours with their exact
#' neighbours among the rows of `x` (each row itself left out), found by
#' the exact search in blocks of `block_size` rows as [annoy_recall()] does.
#'
#' A result whose first column is each row itself (`include_self = TRUE`)
#' is measured on its other columns. Rows at exactly equal distances may be
#' counted as misses.
#'
#' @param nn The result: a list whose `index` is a matrix or `big.matrix`
#'   of neighbour row numbers, one row per row of `x` (or per element of
#'   `subset`).
#' @param x The rows the neighbours were found among, in any form
#'   [annoy_build()] accepts.
#' @param metric The distance the neighbours were found by, as in
#'   [annoy_build()].
#' @param n_sample Number of the result's rows sampled (drawn with R's
#'   random number stream; use [set.seed()] to repeat a sample).
#' @param ... Not used: the arguments after `n_sample` are given by name.
#' @param subset The rows of `x` that the result's rows are, when it was
#'   found with `subset`; `NULL` when it has one row per row of `x`.
#' @param block_size Reference rows read at a time by the exact search.
#'   `NULL` reads 10,000.
#' @param verbose Report the exact search's progress (as messages, which
#'   [suppressMessages()] silences).
#' @return An `annoy_recall` object (see [annoy_recall()]) with `method`
#'   `"knn"`, `rows` the sampled rows of `x`, and no search time
#'   (`seconds_per_query`, `search_k`, `ef` and `n_threads` are `NA`).
#' @seealso [annoy_knn()], [annoy_recall()]
#' @examples
#' x <- matrix(rnorm(3000), 300, 10)
#' nn <- annoy_knn(x, k = 5, seed = 1)
#' annoy_knn_recall(nn, x, n_sample = 50)
#' @export
annoy_knn_recall <- function(nn, x, metric = "euclidean", n_sample = 100, ..., subset = NULL,
                             block_size = NULL, verbose = FALSE) {
  take_old_arguments("annoy_knn_recall")
  check_metric(metric)
  n_sample <- check_count(n_sample, "n_sample")
  block_size <- check_block_size(block_size) %||% block_rows$exact_search
  check_flag(verbose, "verbose")
  index <- if (is.list(nn)) nn$index
  if (!is.matrix(index) && !methods::is(index, "big.matrix")) {
    abort("`nn` must be a list with an `index` matrix or big.matrix, as annoy_knn() returns")
  }
  reference <- reference_rows(x)
  n <- nrow(reference)
  rows <- check_subset(subset, n) %||% seq_len(n)
  if (nrow(index) != length(rows)) {
    abort("`nn$index` must have ", length(rows), " rows, one per ",
          if (is.null(subset)) "row of `x`" else "element of `subset`",
          " (it has ", nrow(index), ")")
  }
  at <- sort(sample.int(length(rows), min(n_sample, length(rows))))
  sampled <- rows[at]
  # The sampled rows of a file-backed `nn$index`, scattered over it, are
  # read with their pages given back too.
  found <- if (is.matrix(index)) index[at, , drop = FALSE] else released_rows(index, at)
  if (ncol(found) > 1L && all(found[, 1] == sampled)) found <- found[, -1L, drop = FALSE]
  k <- ncol(found)
  if (k > n - 1L) {
    abort("`nn$index` has ", k, " neighbours per row, more than the ", n - 1L,
          " other rows of `x`")
  }
  # The sampled rows, scattered over the data, are read with their pages
  # given back, as the exact search's blocks are.
  queries <- if (is.matrix(reference)) reference[sampled, , drop = FALSE] else
    released_rows(reference, sampled)
  storage.mode(queries) <- "double"
  reporter <- progress_reporter("Exact search", n, verbose)
  exact <- exact_knn(reference, queries, k, metric, sampled, min(block_size, n), reporter)
  if (!is.null(reporter)) reporter$finish()
  recall_figures(found, exact, sampled, NA_real_, k, NA_integer_, NA_integer_, NA_integer_,
                 FALSE, method = "knn")
}
