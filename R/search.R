#' Search an index for nearest neighbours
#'
#' Finds the `k` nearest indexed rows of every query row, or of every indexed
#' row when `query` is `NULL` (the row itself left out). `index` may be an
#' index object, searched in one call (the file is checked against its
#' record, loaded and unloaded again), or a handle from [annoy_open()] that
#' keeps the file loaded between searches.
#'
#' Results come back as R matrices, or are written straight into
#' `big.matrix` outputs (for example file-backed ones, for results too large
#' for memory) when `index_out` is given.
#'
#' @param index An index object from [annoy_build()] or [annoy_index()], a
#'   handle from [annoy_open()], or the path of an index file.
#' @param query The query rows: a `big.matrix` of doubles or floats, a
#'   `big.matrix.descriptor`, the path of a descriptor file, or a numeric
#'   matrix, with as many columns as the index's dimension. `NULL` searches
#'   the indexed rows themselves.
#' @param k Number of neighbours per row: at most the number of indexed rows,
#'   or one less when `query` is `NULL`.
#' @param search_k Number of nodes to inspect per query; larger is more exact
#'   and slower. -1 uses Annoy's default, `k` times the number of trees.
#' @param index_out,distance_out Optional outputs: an integer `big.matrix`
#'   (or its descriptor or descriptor file) with one row per query and `k`
#'   columns for the neighbours' row numbers, and optionally a double one for
#'   their distances. `distance_out` needs `index_out`.
#' @param block_size Rows searched between two checks for an interrupt.
#'   `NULL` chooses a size that answers an interrupt within about a second.
#' @param verbose Print a few tens of progress lines.
#' @param prefault Passed to [annoy_open()] when `index` is not a handle, and
#'   by every worker when the search is spread over workers.
#' @param reference For a self-search (`query = NULL`) on workers: the indexed
#'   matrix, in any form `query` accepts, whose rows the workers search by
#'   their vectors. The index does not hold on to it, so without `reference`
#'   a self-search runs in this R process (with a message saying so).
#' @param parallel `TRUE` spreads the rows over the workers of the current
#'   [future::plan()] when it has more than one; `FALSE` always searches in
#'   this R process. Without a plan (or with one worker) the search runs here
#'   either way.
#' @section Searching with workers:
#' When the `future` package's plan has more than one worker (for example
#' after `future::plan(future::multisession, workers = 4)`), the query rows
#' are cut into contiguous ranges, one per worker. Each worker opens the
#' index file itself, attaches the `big.matrix` query and outputs from their
#' descriptors, searches its rows and writes them straight into the outputs;
#' an ordinary matrix query is sent in pieces, each worker getting only its
#' rows. When results come back as R matrices, they are first written into
#' temporary shared-memory `big.matrix` objects (or, for workers that may
#' run on other machines, into files in the directory named by the option
#' `torvinex.scratch_dir`). The results are identical to those of a search
#' in one process.
#'
#' Workers must reach everything they read and write: a `big.matrix` query,
#' reference or output must be shared or file-backed (an in-memory one that
#' is not shared is refused), and for a cluster plan with workers on other
#' machines it must be file-backed, and it and the index file must lie
#' outside this session's temporary directory, on a file system every
#' worker shares.
#'
#' A failing range stops the search with an error naming its rows, for
#' example `"rows 501-1000: Query matrix contains non-finite values"`; rows
#' searched by the other workers stay written in `big.matrix` outputs. An
#' interrupt stops the waiting and the handing out of further ranges, but
#' the `future` package cannot stop a range a worker has begun: the worker
#' finishes it in the background, and the next future sent to it waits
#' until then.
#'
#' @return Without outputs, a list of two matrices with one row per query and
#'   `k` columns: `index`, the 1-based row numbers of the neighbours in the
#'   indexed matrix, nearest first, and `distance`, their distances (for
#'   `"dot"`, the inner products, largest first). With outputs, the list of
#'   the two `big.matrix` outputs (`distance` is `NULL` when not given),
#'   invisibly.
#' @seealso [annoy_knn()], [annoy_recall()]
#' @examples
#' x <- matrix(rnorm(2000), 200, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 10, seed = 1)
#' found <- annoy_search(index, x[1:5, ], k = 3)
#' found$index
#' found$distance
#'
#' # Neighbours of every indexed row, written into big.matrix outputs
#' nn <- bigmemory::big.matrix(200, 3, type = "integer")
#' dist <- bigmemory::big.matrix(200, 3, type = "double")
#' annoy_search(index, k = 3, index_out = nn, distance_out = dist)
#' nn[1:3, ]
#' unlink(c(path, paste0(path, ".meta")))
#' @export
annoy_search <- function(index, query = NULL, k = 10, search_k = -1, index_out = NULL,
                         distance_out = NULL, block_size = NULL, verbose = FALSE,
                         prefault = FALSE, reference = NULL, parallel = TRUE) {
  search_k <- check_count_or_default(search_k, "search_k")
  block_size <- check_block_size(block_size)
  check_flag(verbose, "verbose")
  check_flag(prefault, "prefault")
  check_flag(parallel, "parallel")
  if (inherits(index, "annoy_handle")) {
    handle <- index
    if (!annoy_is_loaded(handle)) {
      abort("the index handle is closed or was restored from disk; open the index again ",
            "with annoy_open() (annoy_is_loaded() tells whether a handle can be searched)")
    }
  } else {
    handle <- NULL
  }
  record <- if (is.null(handle)) as_index(index) else handle$index
  self_search <- is.null(query)
  k <- check_k(k, record$n_ref, self_search)
  if (!self_search) query <- as_query(query, record$n_dim)
  n_query <- if (self_search) record$n_ref else nrow(query)
  if (is.null(index_out) && !is.null(distance_out)) {
    abort("`distance_out` can only be given together with `index_out`")
  }
  index_out <- as_output(index_out, "index_out", "integer", n_query, k)
  distance_out <- as_output(distance_out, "distance_out", "double", n_query, k)
  if (!is.null(reference)) {
    if (!self_search) abort("`reference` is only used when `query` is NULL")
    reference <- as_self_source(reference, record)
  }

  if (use_workers(parallel)) {
    if (!self_search || !is.null(reference)) {
      return(search_workers(record, if (self_search) reference else query, self_search,
                            n_query, k, search_k, index_out, distance_out, block_size, verbose,
                            prefault))
    }
    message("A self-search on workers needs the indexed matrix as `reference`; ",
            "searching in this R process")
  }
  if (is.null(handle)) {
    handle <- annoy_open(record, prefault = prefault)
    on.exit(annoy_close(handle), add = TRUE)
  }
  result <- search_handle(handle$pointer, query, n_query, k, search_k, index_out,
                          distance_out, block_size, verbose)
  if (is.null(index_out)) return(result[c("index", "distance")])
  invisible(list(index = index_out, distance = distance_out))
}

# Runs one search through a native handle. Query searches go in a few tens of
# contiguous row ranges (of at least 64 rows), one routine call each, so that
# progress lines stay few while interrupts are checked every `block_size`
# rows. A self-search, or inputs whose rows cannot be viewed, is one call in
# blocks of about a fortieth of the rows (at most 10,000), which then also
# pace the routine's progress lines.
search_handle <- function(pointer, query, n_query, k, search_k, index_out, distance_out,
                          block_size, verbose, ranged = TRUE) {
  call_routine <- function(query, index_out, distance_out, self_search, block_size, verbose) {
    big <- methods::is(query, "big.matrix")
    .Call(`_torvinex_cpp_annoy_handle_search`, pointer, self_search,
          if (big) query@address, if (!big) query, k, search_k,
          address_of(index_out), address_of(distance_out), block_size, verbose)
  }
  n_ranges <- min(40L, as.integer(ceiling(n_query / 64)))
  rangeable <- ranged && !is.null(query) && n_ranges > 1L && can_view_rows(query) &&
    can_view_rows(index_out) && can_view_rows(distance_out)
  if (!rangeable) {
    # A query takes tens of microseconds.
    if (is.null(block_size)) block_size <- default_block_size(n_query, verbose, 10000L)
    return(call_routine(query, index_out, distance_out, is.null(query), block_size, verbose))
  }

  bounds <- unique(as.integer(round(seq(0, n_query, length.out = n_ranges + 1L))))
  if (is.null(block_size)) block_size <- 256L
  if (is.null(index_out)) {
    result <- list(index = matrix(0L, n_query, k), distance = matrix(0, n_query, k))
  }
  started <- proc.time()[["elapsed"]]
  for (r in seq_len(length(bounds) - 1L)) {
    first <- bounds[r] + 1L
    last <- bounds[r + 1L]
    part <- call_routine(row_range(query, first, last), row_range(index_out, first, last),
                         row_range(distance_out, first, last), FALSE, block_size, FALSE)
    if (is.null(index_out)) {
      result$index[first:last, ] <- part$index
      result$distance[first:last, ] <- part$distance
    }
    if (verbose) {
      message(sprintf("Searched rows %d-%d of %d (%3.0f%%), %.1f s", first, last, n_query,
                      100 * last / n_query, proc.time()[["elapsed"]] - started))
    }
  }
  if (is.null(index_out)) result else list(n_query = n_query)
}
