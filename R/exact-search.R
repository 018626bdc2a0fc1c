# The exact search without an index: every row of a matrix measured against
# every query row by the distances an index of the metric would use.

# The `k` nearest rows of `reference` (a big.matrix or FBM, see
# as_reference()) by `metric`: of the `query` rows (checked by as_query()),
# or with `query` NULL of its own rows `subset` (all when NULL), each left
# out of its own neighbours or first with `include_self`. The reference is
# read `block_size` rows at a time; results as annoy_search() gives them.
search_exactly <- function(reference, query, k, metric, subset = NULL, include_self = FALSE,
                           index_out = NULL, distance_out = NULL, block_size = NULL,
                           n_threads = 1L, reporter = NULL) {
  n_query <- if (!is.null(query)) nrow(query) else if (is.null(subset)) nrow(reference) else {
    length(subset)
  }
  search <- list(query = query, subset = subset, k = k, search_k = -1L, use_graph = FALSE,
                 exact = TRUE, ef = 0L, include_self = include_self, index_out = index_out,
                 distance_out = distance_out,
                 block_size = block_size %||% block_rows$exact_search, n_threads = n_threads)
  native_call(cpp_exact_search_rows(row_source(reference), metric_code(metric),
                                    search_request(search, 0L, n_query, 0L, reporter)))
}

# annoy_knn() with `method = "exact"`: the `k` nearest other rows of the rows
# `subset` of `x` (a checked reference), or `k - 1` after each row itself
# with `include_self`, into the checked `outputs` or R matrices.
knn_exactly <- function(x, k, metric, subset, include_self, outputs, block_size, n_threads,
                        verbose) {
  n_rows <- if (is.null(subset)) nrow(x) else length(subset)
  reporter <- progress_reporter("Exact search", n_rows, verbose)
  result <- search_exactly(x, NULL, k, metric, subset, include_self, outputs$index_out,
                           outputs$distance_out, block_size, check_n_threads(n_threads),
                           reporter)
  if (!is.null(reporter)) reporter$finish()
  if (!is.null(outputs$index_out)) {
    return(invisible(list(index = outputs$index_out, distance = outputs$distance_out)))
  }
  with_uwot_names(result[c("index", "distance")], include_self)
}
