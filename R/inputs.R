# Turning what a user has (a big.matrix, its descriptor, a descriptor file,
# a bigstatsr FBM, an ordinary matrix, a data frame or a vector) into what
# the routines read and write.

big_input_kinds <- paste("a big.matrix, a big.matrix.descriptor, the path of a descriptor file,",
                         "a bigstatsr FBM, a numeric matrix or a numeric data frame")

# Element types of a big.matrix whose rows the routines read, converting each
# row to single precision as they go.
row_types <- c("double", "float", "integer", "short", "char", "raw")

# FBM element types attached as a file-backed big.matrix of the type of the
# same width and meaning (bigstatsr's bytes are bigmemory's "raw").
fbm_big_types <- c(double = "double", float = "float", integer = "integer",
                   "unsigned char" = "raw", raw = "raw")

# A big.matrix from a big.matrix, a descriptor or a descriptor file's path;
# NULL for anything else.
attach_big <- function(x, arg) {
  if (methods::is(x, "big.matrix")) {
    # A big.matrix saved and restored (or from another session) has a null
    # pointer, which bigmemory's own accessors do not survive.
    if (bigmemory::is.nil(x@address)) {
      abort("`", arg, "` is a big.matrix whose pointer is no longer valid (it was saved and ",
            "restored, or made in another R session); attach it again from its descriptor")
    }
    return(x)
  }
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

# Whether the routines read `fbm` through its backing file themselves: an FBM
# of unsigned 16-bit values, which bigmemory lacks, or an FBM.code256, whose
# bytes stand for the values of its code table.
reads_fbm_file <- function(fbm) {
  methods::is(fbm, "FBM.code256") || names(fbm$type) == "unsigned short"
}

# A bigstatsr FBM read in place: the FBM itself when the routines read its
# backing file (see reads_fbm_file()), else a read-only file-backed big.matrix
# over that file, which holds the values column by column with no header, as
# a file-backed big.matrix does. Nothing is copied.
attach_fbm <- function(fbm, arg) {
  if (reads_fbm_file(fbm)) return(fbm)
  type <- names(fbm$type)
  if (!type %in% names(fbm_big_types)) {
    abort("`", arg, "` FBM stores ", type, ", which cannot be read (FBM types: ",
          paste(c(names(fbm_big_types), "unsigned short"), collapse = ", "), ")")
  }
  # bigstatsr warns about describing a read-only FBM; it is attached read-only here.
  descriptor <- withCallingHandlers(fbm$bm.desc(), warning = function(w) {
    if (grepl("read-only", conditionMessage(w))) invokeRestart("muffleWarning")
  })
  descriptor@description$type <- fbm_big_types[[type]]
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
# a descriptor, its file or an FBM), an FBM whose file the routines read, or
# an ordinary matrix of doubles.
as_rows <- function(x, arg) {
  bm <- if (methods::is(x, "FBM")) attach_fbm(x, arg) else attach_big(x, arg)
  if (is.null(bm)) return(check_dense_values(x, arg))
  if (methods::is(bm, "FBM")) return(bm)
  check_big_values(bm, arg, row_types)
}

# What the routines take for rows held outside R's memory: the external
# pointer of a big.matrix, or the description of an FBM whose backing file
# they read (its path, shape, element type and, for an FBM.code256, the
# values its bytes stand for). NULL for anything else.
row_source <- function(x) {
  if (methods::is(x, "big.matrix")) return(address_of(x))
  if (!methods::is(x, "FBM")) return(NULL)
  list(path = x$backingfile, nrow = as.double(x$nrow), ncol = as.double(x$ncol),
       type = names(x$type), code = if (methods::is(x, "FBM.code256")) as.double(x$code256))
}

# The file holding the values of `x` (a file-backed big.matrix or an FBM), or
# NULL.
backing_file <- function(x) {
  if (methods::is(x, "FBM")) return(x$backingfile)
  if (methods::is(x, "big.matrix") && bigmemory::is.filebacked(x)) {
    return(file.path(bigmemory::dir.name(x), bigmemory::file.name(x)))
  }
  NULL
}

# The reference matrix as a big.matrix (or an FBM whose file the routines
# read); an ordinary matrix or data frame is copied into a new in-memory
# big.matrix of doubles. The copy is made here rather than by bigmemory's
# as.big.matrix(), which ends with a full garbage collection: a tenth of a
# second or more in a session with large packages loaded, at every call.
as_reference <- function(x, arg = "x") {
  x <- as_rows(x, arg)
  if (methods::is(x, "big.matrix") || methods::is(x, "FBM")) return(x)
  if (nrow(x) < 1L || ncol(x) < 1L) abort("`", arg, "` must have at least one row and one column")
  copy <- bigmemory::big.matrix(nrow(x), ncol(x), type = "double", init = NULL,
                                dimnames = dimnames(x), shared = FALSE)
  copy[seq_len(nrow(x)), seq_len(ncol(x))] <- x
  copy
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
  if (bigmemory::is.readonly(bm)) abort("`", arg, "` is read-only and cannot receive results")
  bm
}

# The outputs of a kNN result of `n_rows` rows and `k` columns, each checked
# as as_output() checks it and its storage reserved (see reserve_output()):
# list(index_out, distance_out).
as_outputs <- function(index_out, distance_out, n_rows, k) {
  outputs <- list(index_out = as_output(index_out, "index_out", "integer", n_rows, k),
                  distance_out = as_output(distance_out, "distance_out", c("double", "float"),
                                           n_rows, k))
  reserve_output(outputs$index_out, "neighbour output")
  reserve_output(outputs$distance_out, "distance output")
  outputs
}

# Allocates the storage of every row of the big.matrix output `bm` (NULL for
# none) in the file or shared memory segment it maps, or stops with an error
# naming it as `what` and its file, before anything is written into it. A
# file-backed big.matrix is made as a sparse file: a row written into it
# through bigmemory's assignment, or natively, on a full disk would kill the
# process. An in-memory big.matrix that is not shared needs none.
reserve_output <- function(bm, what) {
  if (!is.null(bm)) native_call(cpp_reserve_output(address_of(bm), what))
  invisible(bm)
}

# The external pointer of a big.matrix, for the routines; NULL for NULL. Only
# a big.matrix sends its address down: the routines would read any other
# pointer as one.
address_of <- function(x) {
  if (is.null(x)) return(NULL)
  if (!methods::is(x, "big.matrix")) {
    abort("internal error: a ", class(x)[1], " was about to be passed as a big.matrix")
  }
  x@address
}
