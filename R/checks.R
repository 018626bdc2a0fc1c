# Assertion helpers shared by every exported function. Each refusal names the
# argument in backticks and says what it must be, so that messages read the
# same everywhere; the native routines keep their own checks behind these.

# Raises an error of class "torvinex_error" without the internal call.
abort <- function(...) {
  message <- paste0(...)
  stop(structure(class = c("torvinex_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# Evaluates a call of a native routine, raising its errors again as the
# package's errors, the message unchanged but for memory that ran out, which
# C++ names only by its exception's type.
native_call <- function(expr) {
  tryCatch(expr, error = function(e) {
    message <- conditionMessage(e)
    if (identical(message, "std::bad_alloc")) {
      message <- paste("Not enough memory; free memory (or raise the address space limit)",
                       "and try again")
    }
    abort(message)
  })
}

is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x) &&
    abs(x) <= .Machine$integer.max
}

# A positive whole number that fits R's integers, returned as an integer.
check_count <- function(x, arg) {
  if (!is_whole_number(x) || x < 1) abort("`", arg, "` must be a positive whole number")
  as.integer(x)
}

# -1 (the library's choice) or a positive whole number.
check_count_or_default <- function(x, arg) {
  if (!is_whole_number(x) || !(x == -1 || x >= 1)) {
    abort("`", arg, "` must be -1 or a positive whole number")
  }
  as.integer(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) abort("`", arg, "` must be TRUE or FALSE")
  x
}

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x)) {
    abort("`", arg, "` must be a single non-empty character string")
  }
  x
}

# NULL, or a whole number within R's integer range.
check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is_whole_number(seed)) abort("`seed` must be NULL or a whole number")
  as.integer(seed)
}

# NULL (chosen by the caller) or a positive whole number.
check_block_size <- function(block_size) {
  if (is.null(block_size)) return(NULL)
  check_count(block_size, "block_size")
}

# `k` against the number of rows a search can return: every indexed row, or
# all but the row itself in a self-search (the row and all others when it
# includes the row itself).
check_k <- function(k, n_ref, self_search, include_self = FALSE) {
  k <- check_count(k, "k")
  if (include_self && k < 2L) abort("`k` must be at least 2 when `include_self` is TRUE")
  limit <- if (self_search && !include_self) n_ref - 1L else n_ref
  if (k > limit) {
    abort("`k` must be at most ", limit, ", the number of indexed rows",
          if (self_search) " other than the row itself" else "",
          " (it is ", k, ")")
  }
  k
}

# A path where a file may be written: a string naming no directory, in a
# directory that exists and can be written to. Returns the absolute path.
check_output_path <- function(path, arg = "path") {
  check_string(path, arg)
  if (grepl("[/\\\\]$", path)) abort("`", arg, "` ends with a separator; give the path of a file")
  path <- path.expand(path)
  if (dir.exists(path)) abort("`", arg, "` names a directory, not a file: ", path)
  dir <- dirname(path)
  if (!dir.exists(dir)) abort("`", arg, "` is in a directory that does not exist: ", dir)
  if (file.access(dir, 2L) != 0L) abort("`", arg, "` is in a directory that cannot be written to: ", dir)
  file.path(normalizePath(dir), basename(path))
}

# The share of a graph's entries below which a refinement stops.
check_delta <- function(delta) {
  if (!is.numeric(delta) || length(delta) != 1L || !is.finite(delta) || delta < 0) {
    abort("`delta` must be a finite number of at least 0")
  }
  as.double(delta)
}

# A refinement's candidates per row and round, as a multiple of `k`.
check_rho <- function(rho) {
  if (!is.numeric(rho) || length(rho) != 1L || is.na(rho) || rho <= 0 || rho > 4) {
    abort("`rho` must be a number greater than 0 and at most 4")
  }
  as.double(rho)
}

`%||%` <- function(x, y) if (is.null(x)) y else x
