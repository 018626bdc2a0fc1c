#' Measure the recall of an index
#'
#' Draws a sample of query rows (of indexed rows when `query` is `NULL`),
#' searches them in the index and compares the neighbours found with the
#' exact `k` nearest neighbours, computed by brute force over `x` in blocks
#' of `block_size` rows so that a large `big.matrix` is never read into
#' memory whole. Use it to choose `n_trees` for [annoy_build()] and
#' `search_k` for [annoy_search()].
#'
#' Distances are those of the index: euclidean, angular (sqrt(2 - 2 cos)),
#' manhattan, and the inner product for `"dot"`, where larger is nearer. For
#' a self-search the sampled rows are searched by their items and the row
#' itself is left out, as [annoy_search()] does. Indexed rows are easier to
#' search than new ones (each is a node of the search graph and a leaf of
#' every tree), so to choose settings for new queries, measure held-out
#' rows as `query`, or use [annoy_tune()].
#' Rows at exactly equal distances may be counted as misses.
#'
#' An index in shards is measured across its shards; in a self-search the
#' sampled rows are searched in every shard as [annoy_knn()] with `shards`
#' does, by their items in their own shard and as query rows read from `x`
#' in the others.
#'
#' @param index An index object, a handle from [annoy_open()], or the path
#'   of an index file.
#' @param x The indexed reference rows, in any form [annoy_build()] accepts.
#' @param query Query rows as in [annoy_search()], or `NULL` for a
#'   self-search of the indexed rows.
#' @param k Number of neighbours compared per row.
#' @param n_sample Number of rows sampled (drawn with R's random number
#'   stream; use [set.seed()] to repeat a sample).
#' @param search_k Search effort, as in [annoy_search()].
#' @param method,ef The search and the graph walk's effort, as in
#'   [annoy_search()]: query rows of an index with a search graph are
#'   measured walking it unless `method = "forest"`, and the indexed rows
#'   (`query = NULL`) when `method = "graph"` or an `ef` is given; otherwise
#'   the indexed rows are measured in the forest, as [annoy_search()]
#'   searches them, and `ef` plays no part. The printed result names the
#'   search it measured.
#' @param ... Not used: the arguments after `search_k` are given by name.
#'   `chunk_size`, the name of `block_size` before 0.4.0, is still taken,
#'   with a warning, until torvinex 0.5.0.
#' @param block_size Rows handled as one block: reference rows read at a
#'   time by the exact search, between two progress reports. `NULL` reads
#'   10,000.
#' @param verbose Report the exact search's progress (as messages, which
#'   [suppressMessages()] silences).
#' @param n_threads Threads of the approximate search (see [annoy_search()]);
#'   `seconds_per_query` is its wall-clock time divided by the rows.
#' @return An `annoy_recall` object: a list with `recall` (the mean fraction
#'   of the true neighbours found), `per_query` (that fraction for each
#'   sampled row), `rows` (the sampled row numbers), `seconds_per_query`
#'   (time of the approximate search per row), `k`, `search_k`,
#'   `n_sample`, `method` (`"graph"` or `"forest"`), `ef` (`NA` for the
#'   forest) and `self_search` (whether the indexed rows were searched).
#' @examples
#' x <- matrix(rnorm(5000), 500, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 10, seed = 1)
#' # Held-out rows drawn as the indexed ones were, walking the search graph:
#' annoy_recall(index, x, query = matrix(rnorm(500), 50, 10), k = 5)
#' # The indexed rows themselves, in the forest and on the graph:
#' annoy_recall(index, x, k = 5, n_sample = 50)
#' annoy_recall(index, x, k = 5, n_sample = 50, ef = 40)
#' annoy_delete(path)
#' @export
annoy_recall <- function(index, x, query = NULL, k = 10, n_sample = 100, search_k = -1, ...,
                         method = "auto", ef = NULL, block_size = NULL, n_threads = NULL,
                         verbose = FALSE) {
  take_old_arguments("annoy_recall")
  method <- check_choice(method, search_methods, "method")
  n_sample <- check_count(n_sample, "n_sample")
  search_k <- check_count_or_default(search_k, "search_k")
  block_size <- check_block_size(block_size) %||% block_rows$exact_search
  check_flag(verbose, "verbose")
  n_threads <- check_n_threads(n_threads)
  if (is_sharded(index)) {
    return(recall_shards(index, x, query, k, n_sample, search_k, block_size, n_threads, method,
                         ef))
  }
  handle <- if (inherits(index, "annoy_handle")) check_loaded(index) else NULL
  record <- if (is.null(handle)) as_index(index) else handle$index
  self_search <- is.null(query)
  k <- check_k(k, record$n_ref, self_search)
  sample <- recall_sample(x, query, record, n_sample)
  reference <- sample$reference
  rows <- sample$rows
  queries <- sample$queries

  if (is.null(handle)) handle <- local_handle(record, graph = method != "forest")
  # Self-searches go by item, leaving each row out as annoy_search() does.
  search <- with_walk_settings(list(query = if (!self_search) queries,
                                    subset = if (self_search) rows, k = k, search_k = search_k,
                                    include_self = FALSE, block_size = block_rows$recall_search,
                                    n_threads = n_threads),
                               walks_search_graph(recall_method(method, ef, handle$index,
                                                                self_search),
                                                  handle$index, handle, self_search), ef)
  # A few untimed queries first, so that the time is not that of paging in the file.
  search_rows(handle$pointer, search, 0L, min(10L, length(rows)), 0L)
  started <- Sys.time()
  found <- search_rows(handle$pointer, search, 0L, length(rows), 0L)$index
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))

  reporter <- progress_reporter("Exact search", nrow(reference), verbose)
  exact <- exact_knn(reference, queries, k, record$metric, if (self_search) rows,
                     min(block_size, nrow(reference)), reporter)
  if (!is.null(reporter)) reporter$finish()
  recall_figures(found, exact, rows, seconds, k, search_k, n_threads,
                 if (search$use_graph) search$ef else NA_integer_, self_search)
}

# The method a recall measures: `method`, except that a self-search given
# an `ef` walks the graph of an index that has one, as `ef` asks, where a
# self-search by annoy_search() would take the forest.
recall_method <- function(method, ef, record, self_search) {
  if (method == "auto" && self_search && !is.null(ef) && isTRUE(record$graph)) "graph" else method
}

# The sample of a recall: the indexed rows `x` as the exact search reads them
# (`reference`), and `n_sample` sorted row numbers of `query` (of `x` when
# NULL) with their values (`rows`, `queries`), drawn from R's random stream.
recall_sample <- function(x, query, record, n_sample) {
  reference <- indexed_rows(x, record)
  source <- if (is.null(query)) reference else as_query(query, record$n_dim)
  rows <- sort(sample.int(nrow(source), min(n_sample, nrow(source))))
  queries <- source[rows, , drop = FALSE]
  storage.mode(queries) <- "double"
  list(reference = reference, rows = rows, queries = queries)
}

# The rows of `x` as the exact search reads them, refused unless they have
# the shape of the rows indexed in `record`.
indexed_rows <- function(x, record) {
  reference <- reference_rows(x)
  if (nrow(reference) != record$n_ref || ncol(reference) != record$n_dim) {
    abort("`x` must be the indexed matrix: ", record$n_ref, " rows and ", record$n_dim,
          " columns (it has ", nrow(reference), " x ", ncol(reference), ")")
  }
  reference
}

# The rows `x` as the exact search reads them: a big.matrix or FBM as it is,
# anything else as a checked matrix of values.
reference_rows <- function(x) {
  reference <- if (methods::is(x, "FBM")) as_reference(x) else attach_big(x, "x")
  if (is.null(reference)) check_dense_values(x, "x") else as_reference(reference)
}

# The recall figures of the `k` neighbours `found` of the sampled `rows`
# against the `exact` ones, searched in `seconds` with `search_k` and
# `n_threads`, walking the graph with `ef` (NA for the forest), of indexed
# rows (`self_search`) or query rows; `method` "knn" for neighbours found
# earlier, with no search timed.
recall_figures <- function(found, exact, rows, seconds, k, search_k, n_threads, ef,
                           self_search, method = if (is.na(ef)) "forest" else "graph") {
  per_query <- vapply(seq_along(rows), function(i) {
    length(intersect(found[i, ], exact[i, ])) / k
  }, numeric(1))
  structure(list(recall = mean(per_query), per_query = per_query, rows = rows,
                 seconds_per_query = seconds / length(rows), k = k, search_k = search_k,
                 n_sample = length(rows), n_threads = n_threads,
                 method = method, ef = ef, self_search = self_search),
            class = "annoy_recall")
}

# Distances from each query row to each reference row as the index defines
# them; for "dot" the negated inner product, so that smaller is nearer.
pair_distances <- function(queries, reference, metric) {
  switch(metric,
    euclidean = {
      squared <- outer(rowSums(queries^2), rowSums(reference^2), "+") -
        2 * tcrossprod(queries, reference)
      sqrt(pmax(squared, 0))
    },
    cosine = ,
    angular = {
      unit <- function(m) {
        norms <- sqrt(rowSums(m^2))
        m / ifelse(norms > 0, norms, Inf)
      }
      sqrt(pmax(2 - 2 * tcrossprod(unit(queries), unit(reference)), 0))
    },
    manhattan = {
      transposed <- t(reference)
      t(apply(queries, 1, function(q) colSums(abs(transposed - q))))
    },
    dot = -tcrossprod(queries, reference)
  )
}

# Exact k nearest reference rows of each query row, reading the reference
# `block_size` rows at a time (their pages given back after each) and keeping
# a running best k. `exclude` gives, per query, a reference row to leave out
# (its own row in a self-search).
# Each block read is reported to `reporter`, when given.
exact_knn <- function(reference, queries, k, metric, exclude, block_size, reporter = NULL) {
  n_query <- nrow(queries)
  best_row <- matrix(NA_integer_, n_query, k)
  best_distance <- matrix(Inf, n_query, k)
  for (first in seq(1L, nrow(reference), by = block_size)) {
    rows <- first:min(first + block_size - 1L, nrow(reference))
    chunk <- reference[rows, , drop = FALSE]
    release_pages(reference)
    storage.mode(chunk) <- "double"
    distance <- matrix(pair_distances(queries, chunk, metric), n_query, length(rows))
    if (!is.null(exclude)) {
      own <- which(exclude %in% rows)
      distance[cbind(own, exclude[own] - first + 1L)] <- Inf
    }
    for (i in seq_len(n_query)) {
      candidates <- c(best_distance[i, ], distance[i, ])
      keep <- order(candidates)[seq_len(k)]
      best_row[i, ] <- c(best_row[i, ], rows)[keep]
      best_distance[i, ] <- candidates[keep]
    }
    if (!is.null(reporter)) reporter$update("rows", max(rows))
    # Each block leaves its distances as garbage: collected now, R's heap
    # would grow with the rows read.
    release_heap()
  }
  best_row
}
