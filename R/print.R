# Printing of index objects, handles and recall figures. Each class has a
# format() method giving its lines; print() writes them.

# The print() method of every class here: the lines of format(), returning `x`.
print_formatted <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  power <- if (is.na(bytes) || bytes < 1024) 0 else min(floor(log(bytes, 1024)), 4)
  if (power == 0) return(paste(format(bytes, scientific = FALSE), "bytes"))
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}

#' Print index objects, handles and recall figures
#'
#' An index prints its file, metric, number of rows, dimension, trees, seed,
#' file size, its search graph file (or "none"), the versions that built it
#' and its lock file: an empty file beside the index, `paste0(path,
#' ".lock")`, that a build holds while it replaces the index and a reader
#' while it checks the file against its record, so that neither sees half
#' of the other's work; it stays while the index does (an open lock file
#' cannot be removed safely while another process may wait on it) and
#' [annoy_delete()] removes it with the index. A handle prints its index and whether
#' it is still loaded; a recall figure the fraction of the true neighbours
#' found and the time per query. `format()` gives the same lines as a
#' character vector.
#'
#' @param x An `annoy_index`, `annoy_handle`, `annoy_recall`,
#'   `annoy_sharded_index` or `annoy_sharded_handle` object. An index in
#'   shards prints its manifest, metric, rows, dimension, trees, seed, the
#'   size of its files and each shard's rows and file; its handle, whether
#'   every shard is loaded.
#' @param ... Unused.
#' @return `format()` returns a character vector of lines; `print()` prints
#'   them and returns `x` invisibly.
#' @seealso [annoy_build()], [annoy_open()], [annoy_recall()]
#' @examples
#' x <- matrix(rnorm(2000), 200, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 5, seed = 1)
#' print(index)
#' handle <- annoy_open(index)
#' handle
#' annoy_close(handle)
#' format(handle)
#' recall <- annoy_recall(index, x, query = matrix(rnorm(200), 20, 10), k = 5)
#' recall
#' annoy_delete(path)
#' @name annoy-print
NULL

#' @rdname annoy-print
#' @export
format.annoy_index <- function(x, ...) {
  trees <- if (identical(x$n_trees, -1L)) "chosen by Annoy" else x$n_trees
  seed <- if (is.na(x$seed)) "unknown" else x$seed
  origin <- if (identical(x$origin, "adopted")) {
    sprintf("  built elsewhere (seed and Annoy version unknown), adopted %s by torvinex %s",
            x$created, x$torvinex_version)
  } else {
    sprintf("  built %s with torvinex %s and RcppAnnoy %s", x$created, x$torvinex_version,
            x$annoy_version)
  }
  c(paste0("<annoy_index> ", x$path),
    sprintf("  metric: %s, rows: %d, dimension: %d", x$metric, x$n_ref, x$n_dim),
    sprintf("  trees: %s, seed: %s, file size: %s", trees, seed, format_bytes(x$file_size)),
    paste0("  search graph: ", if (isTRUE(x$graph)) search_graph_path(x$path) else "none"),
    origin,
    paste0("  lock file: ", lock_path(x$path), " (empty; builds and reads take turns on it)"))
}

#' @rdname annoy-print
#' @export
print.annoy_index <- function(x, ...) print_formatted(x, ...)

#' @rdname annoy-print
#' @export
format.annoy_handle <- function(x, ...) {
  index <- x$index
  state <- if (annoy_is_loaded(x)) "loaded" else "not loaded (open it again with annoy_open())"
  if (annoy_is_loaded(x) && isTRUE(index$graph)) {
    state <- paste0(state, if (is.null(x$graph_error)) " with its search graph" else
                      paste0("; its search graph cannot be used: ", x$graph_error))
  }
  c(paste0("<annoy_handle> ", index$path),
    sprintf("  metric: %s, rows: %d, dimension: %d, file size: %s", index$metric, index$n_ref,
            index$n_dim, format_bytes(index$file_size)),
    paste0("  ", state))
}

#' @rdname annoy-print
#' @export
print.annoy_handle <- function(x, ...) print_formatted(x, ...)

#' @rdname annoy-print
#' @export
format.annoy_recall <- function(x, ...) {
  rows <- if (isTRUE(x$self_search)) "indexed rows" else if (identical(x$method, "knn")) {
    "rows of a kNN result"
  } else {
    "query rows"
  }
  search <- switch(x$method %||% "forest",
    knn = "  neighbours found earlier, checked against exact ones (no search timed)",
    graph = sprintf("  graph search, ef: %d, %.1f microseconds per query", x$ef,
                    1e6 * x$seconds_per_query),
    sprintf("  forest search, search_k: %s, %.1f microseconds per query",
            if (identical(x$search_k, -1L)) "-1 (k x trees candidates)" else x$search_k,
            1e6 * x$seconds_per_query))
  c(sprintf("<annoy_recall> %.4f of the %d nearest neighbours found over %d sampled %s",
            x$recall, x$k, x$n_sample, rows),
    search)
}

#' @rdname annoy-print
#' @export
print.annoy_recall <- function(x, ...) print_formatted(x, ...)
