# Printing of index objects, handles and recall figures.

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- if (is.na(bytes) || bytes < 1024) 0 else min(floor(log(bytes, 1024)), 4)
  if (power == 0) return(paste(format(bytes, scientific = FALSE), "bytes"))
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}

#' Print index objects, handles and recall figures
#'
#' @param x An `annoy_index`, `annoy_handle` or `annoy_recall` object.
#' @param ... Unused.
#' @return `format()` returns a character vector of lines; `print()` prints
#'   them and returns `x` invisibly.
#' @name annoy-print
#' @keywords internal
NULL

#' @rdname annoy-print
#' @export
format.annoy_index <- function(x, ...) {
  trees <- if (identical(x$n_trees, -1L)) "chosen by Annoy" else x$n_trees
  c(paste0("<annoy_index> ", x$path),
    sprintf("  metric: %s, rows: %d, dimension: %d", x$metric, x$n_ref, x$n_dim),
    sprintf("  trees: %s, seed: %d, file size: %s", trees, x$seed, format_bytes(x$file_size)),
    sprintf("  built %s with torvinex %s and RcppAnnoy %s", x$created, x$torvinex_version,
            x$annoy_version))
}

#' @rdname annoy-print
#' @export
print.annoy_index <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @rdname annoy-print
#' @export
format.annoy_handle <- function(x, ...) {
  index <- x$index
  state <- if (annoy_is_loaded(x)) "loaded" else "not loaded (open it again with annoy_open())"
  c(paste0("<annoy_handle> ", index$path),
    sprintf("  metric: %s, rows: %d, dimension: %d, file size: %s", index$metric, index$n_ref,
            index$n_dim, format_bytes(index$file_size)),
    paste0("  ", state))
}

#' @rdname annoy-print
#' @export
print.annoy_handle <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @rdname annoy-print
#' @export
format.annoy_recall <- function(x, ...) {
  c(sprintf("<annoy_recall> %.4f of the %d nearest neighbours found over %d sampled rows",
            x$recall, x$k, x$n_sample),
    sprintf("  search_k: %d, %.1f microseconds per query", x$search_k,
            1e6 * x$seconds_per_query))
}

#' @rdname annoy-print
#' @export
print.annoy_recall <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}
