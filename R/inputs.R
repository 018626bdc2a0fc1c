# Turning what a user has (a big.matrix, its descriptor, a descriptor file,
# a bigstatsr FBM, an ordinary matrix, a data frame or a vector) into what
# the routines read and write.

big_input_kinds <- paste("a big.matrix, a big.matrix.descriptor, the path of a descriptor file,",
                         "a bigstatsr FBM, a numeric matrix or a numeric data frame")

# Element types of a big.matrix whose rows the routines read, converting each
# row to single precision as they go.
row_types <- c("double", "float", "integer", "short", "char", "raw")

# FBM element types read in place: those of the same width and meaning as a
# big.matrix type.
fbm_types <- c("double", "float")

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

# A bigstatsr FBM as a read-only file-backed big.matrix over the FBM's own
# backing file, which holds the values column by column with no header, as a
# file-backed big.matrix does; nothing is copied.
attach_fbm <- function(fbm, arg) {
  type <- names(fbm$type)
  if (!type %in% fbm_types) {
    abort("`", arg, "` FBM must store ", paste(fbm_types, collapse = " or "), " (it stores ",
          type, "); the other FBM types are not read in place")
  }
  # bigstatsr warns about describing a read-only FBM; it is attached read-only here.
  descriptor <- withCallingHandlers(fbm$bm.desc(), warning = function(w) {
    if (grepl("read-only", conditionMessage(w))) invokeRestart("muffleWarning")
  })
  tryCatch(bigmemory::attach.big.matrix(descriptor, readonly = TRUE), error = function(e) {
    abort("`", arg, "` FBM's backing file could not be attached: ", conditionMessage(e))
  })
}

check_big_values <- function(bm, arg, types) {
  type <- bigmemory::typeof(bm)
  if (!type %in% types) {
    abort("`", arg, "` big.matrix must store ", paste(types, collapse = " or "),
          " (it stores ", type, ")")
  }
  bm
}

# A numeric data frame as a matrix, naming the first column that is not numeric.
data_frame_values <- function(x, arg) {
  numeric <- vapply(x, is.numeric, logical(1))
  if (!all(numeric)) {
    first <- which(!numeric)[1]
    abort("`", arg, "` data frame must have numeric columns only; column `", names(x)[first],
          "` is ", class(x[[first]])[1])
  }
  as.matrix(x)
}

check_dense_values <- function(x, arg) {
  if (methods::is(x, "Matrix")) {
    abort("`", arg, "` is a ", class(x)[1], " from the Matrix package, which is not read ",
          "in place; pass as.matrix(", arg, ") when it fits in memory, or a big.matrix of its ",
          "values")
  }
  if (is.data.frame(x)) x <- data_frame_values(x, arg)
  if (!(is.numeric(x) || is.logical(x)) || !is.matrix(x)) {
    abort("`", arg, "` must be ", big_input_kinds)
  }
  if (!all(is.finite(x))) abort("`", arg, "` must not contain missing or infinite values")
  storage.mode(x) <- "double"
  x
}

# Rows to index or search: a big.matrix of one of `row_types` (attached from
# a descriptor, its file or an FBM) or an ordinary matrix of doubles.
as_rows <- function(x, arg) {
  bm <- if (methods::is(x, "FBM")) attach_fbm(x, arg) else attach_big(x, arg)
  if (is.null(bm)) return(check_dense_values(x, arg))
  check_big_values(bm, arg, row_types)
}

# The reference matrix as a big.matrix; an ordinary matrix or data frame is
# copied into a new in-memory big.matrix of doubles.
as_reference <- function(x, arg = "x") {
  x <- as_rows(x, arg)
  if (methods::is(x, "big.matrix")) return(x)
  if (nrow(x) < 1L || ncol(x) < 1L) abort("`", arg, "` must have at least one row and one column")
  bigmemory::as.big.matrix(x, type = "double", shared = FALSE)
}

# The query rows: a big.matrix, or an ordinary matrix of doubles. A numeric
# vector is one query row.
as_query <- function(query, n_dim, arg = "query") {
  if ((is.numeric(query) || is.logical(query)) && is.null(dim(query))) {
    if (length(query) != n_dim) {
      abort("`", arg, "` vector must have ", n_dim, " values, the dimension of the index ",
            "(it has ", length(query), ")")
    }
    query <- matrix(query, nrow = 1L)
  }
  query <- as_rows(query, arg)
  if (ncol(query) != n_dim) {
    abort("`", arg, "` must have ", n_dim, " columns, the dimension of the index (it has ",
          ncol(query), ")")
  }
  query
}

# A caller's output big.matrix, checked for element type (one of `type`) and
# shape, or NULL.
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

address_of <- function(x) if (is.null(x)) NULL else x@address
