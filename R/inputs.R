# Turning what a user has (a big.matrix, its descriptor, a descriptor file or
# an ordinary matrix) into what the routines read and write.

big_input_kinds <- paste("a big.matrix, a big.matrix.descriptor, the path of a descriptor file",
                         "or a numeric matrix")

# A big.matrix from a big.matrix, a descriptor or a descriptor file's path;
# NULL for anything else.
attach_big <- function(x, arg) {
  if (methods::is(x, "big.matrix")) return(x)
  if (methods::is(x, "big.matrix.descriptor")) {
    return(tryCatch(bigmemory::attach.big.matrix(x), error = function(e) {
      abort("`", arg, "` descriptor could not be attached: ", conditionMessage(e))
    }))
  }
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    if (!file.exists(x) || dir.exists(x)) abort("`", arg, "` descriptor file does not exist: ", x)
    return(tryCatch(bigmemory::attach.big.matrix(normalizePath(x)), error = function(e) {
      abort("`", arg, "` is not a readable big.matrix descriptor file: ", x)
    }))
  }
  NULL
}

check_big_values <- function(bm, arg, types) {
  type <- bigmemory::typeof(bm)
  if (!type %in% types) {
    abort("`", arg, "` big.matrix must store ", paste(types, collapse = " or "),
          " (it stores ", type, ")")
  }
  bm
}

check_dense_values <- function(x, arg) {
  if (!(is.numeric(x) || is.logical(x)) || !is.matrix(x)) {
    abort("`", arg, "` must be ", big_input_kinds)
  }
  if (!all(is.finite(x))) abort("`", arg, "` must not contain missing or infinite values")
  storage.mode(x) <- "double"
  x
}

# The reference matrix as a big.matrix of doubles or floats; an ordinary
# matrix is copied into a new in-memory big.matrix.
as_reference <- function(x, arg = "x") {
  bm <- attach_big(x, arg)
  if (is.null(bm)) {
    x <- check_dense_values(x, arg)
    if (nrow(x) < 1L || ncol(x) < 1L) abort("`", arg, "` must have at least one row and one column")
    bm <- bigmemory::as.big.matrix(x, type = "double")
  }
  check_big_values(bm, arg, c("double", "float"))
}

# The query rows: a big.matrix of doubles or floats, or an ordinary matrix of doubles.
as_query <- function(query, n_dim, arg = "query") {
  bm <- attach_big(query, arg)
  if (is.null(bm)) {
    query <- check_dense_values(query, arg)
  } else {
    query <- check_big_values(bm, arg, c("double", "float"))
  }
  if (ncol(query) != n_dim) {
    abort("`", arg, "` must have ", n_dim, " columns, the dimension of the index (it has ",
          ncol(query), ")")
  }
  query
}

# A caller's output big.matrix, checked for element type and shape, or NULL.
as_output <- function(out, arg, type, n_query, k) {
  if (is.null(out)) return(NULL)
  bm <- attach_big(out, arg)
  if (is.null(bm)) abort("`", arg, "` must be NULL, a big.matrix, its descriptor or a descriptor file")
  if (!bigmemory::typeof(bm) %in% type) {
    abort("`", arg, "` must be a big.matrix of type ", paste0('"', type, '"', collapse = " or "),
          " (it stores ", bigmemory::typeof(bm), ")")
  }
  if (nrow(bm) != n_query || ncol(bm) != k) {
    abort("`", arg, "` must have ", n_query, " rows (one per query) and ", k,
          " columns (one per neighbour); it has ", nrow(bm), " x ", ncol(bm))
  }
  bm
}

# Rows `first`..`last` of a query or output without copying a big.matrix
# (a sub.big.matrix view) and as a slice of an ordinary matrix.
row_range <- function(x, first, last) {
  if (is.null(x)) return(NULL)
  if (methods::is(x, "big.matrix")) {
    return(bigmemory::sub.big.matrix(x, firstRow = first, lastRow = last))
  }
  x[first:last, , drop = FALSE]
}

# Whether views of row ranges can be taken (bigmemory describes only shared
# or file-backed matrices).
can_view_rows <- function(x) {
  is.null(x) || !methods::is(x, "big.matrix") || bigmemory::is.shared(x)
}

address_of <- function(x) if (is.null(x)) NULL else x@address
