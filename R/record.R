# The record kept beside every index file, the index objects made from it,
# and the checks that an index file is the one its record and object describe.
# The index file itself stores neither its metric nor its dimension, so the
# record is what lets a later session open it safely; its fingerprint ties it
# to the one file it describes.

record_fields <- c("metric", "n_ref", "n_dim", "n_trees", "seed", "file_size",
                   "torvinex_version", "annoy_version", "created")
# Fields that records written before them lack: the file's fingerprint,
# whether torvinex built the file or adopted one built elsewhere, the
# threads that built its trees, and whether a search graph file lies beside
# it (see annoy_add_graph()).
optional_record_fields <- c("fingerprint", "origin", "build_threads", "graph")

# The version of the Annoy headers the package was compiled against: RcppAnnoy's
# version when this namespace was built at install time.
annoy_library_version <- tryCatch(as.character(utils::packageVersion("RcppAnnoy")),
                                  error = function(e) NA_character_)

record_path <- function(path) paste0(path, ".meta")

new_annoy_index <- function(path, metric, n_ref, n_dim, n_trees, seed, file_size,
                            torvinex_version, annoy_version, created,
                            fingerprint = NA_character_, origin = "built", build_threads = NA,
                            graph = FALSE) {
  structure(list(path = path, metric = metric, n_ref = as.integer(n_ref),
                 n_dim = as.integer(n_dim), n_trees = as.integer(n_trees),
                 seed = as.integer(seed), file_size = as.numeric(file_size),
                 torvinex_version = torvinex_version, annoy_version = annoy_version,
                 created = created, fingerprint = fingerprint, origin = origin,
                 build_threads = as.integer(build_threads), graph = isTRUE(graph)),
            class = "annoy_index")
}

# The fingerprint of the index file at `path` read as the given index.
index_fingerprint <- function(path, metric, n_ref, n_dim) {
  native_call(.Call(`_torvinex_cpp_index_fingerprint`, path, metric_code(metric), n_dim, n_ref))
}

# Checks the structure of the index file at `path` as an index of `metric`
# and `n_dim`; returns the item count and the number of trees it holds.
inspect_index_file <- function(path, metric, n_dim) {
  native_call(.Call(`_torvinex_cpp_inspect_index_file`, path, metric_code(metric), n_dim))
}

# Writes the record of `index` to `file` through a temporary file in the same
# directory and a rename, so a reader sees the old record or the new one whole.
write_record <- function(index, file) {
  temporary <- tempfile(paste0(basename(file), "-"), tmpdir = dirname(file), fileext = ".tmp")
  on.exit(unlink(temporary))
  fields <- c(record_fields, optional_record_fields)
  values <- lapply(unclass(index)[fields], function(v) format(v, scientific = FALSE))
  write.dcf(as.data.frame(values, stringsAsFactors = FALSE), temporary)
  if (!file.rename(temporary, file)) abort("could not write the index record ", file)
  invisible(file)
}

# Reads the record beside the index file `path` into an index object, refusing
# a missing, unreadable or incomplete record and values no index can have.
read_record <- function(path) {
  file <- record_path(path)
  fix <- "; rebuild the index with annoy_build()"
  if (!file.exists(file)) {
    abort("the index record ", file, " is missing; copy the .meta file along with the index, ",
          "or adopt the file with annoy_index(path, metric = , n_dim = )")
  }
  fields <- tryCatch(read.dcf(file), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fields) || nrow(fields) != 1L || !all(record_fields %in% colnames(fields))) {
    abort("the index record ", file, " is unreadable or incomplete", fix)
  }
  value <- function(name) {
    given <- name %in% colnames(fields) && fields[1L, name] != "NA"
    if (given) unname(fields[1L, name]) else NA_character_
  }
  number <- function(name) suppressWarnings(as.numeric(value(name)))
  count <- function(name, lowest) is_whole_number(number(name)) && number(name) >= lowest
  size <- number("file_size")
  valid <- value("metric") %in% metric_names && count("n_ref", 1) && count("n_dim", 1) &&
    (count("n_trees", 1) || identical(number("n_trees"), -1)) &&
    (is.na(value("seed")) || is_whole_number(number("seed"))) &&
    isTRUE(is.finite(size) && size >= 0 && size == round(size)) &&
    (is.na(value("fingerprint")) || grepl("^[0-9a-f]{16}$", value("fingerprint"))) &&
    (is.na(value("origin")) || value("origin") %in% c("built", "adopted")) &&
    (is.na(value("build_threads")) || count("build_threads", 1)) &&
    (is.na(value("graph")) || value("graph") %in% c("TRUE", "FALSE"))
  if (!valid) abort("the index record ", file, " holds invalid values", fix)
  new_annoy_index(path, value("metric"), number("n_ref"), number("n_dim"), number("n_trees"),
                  number("seed"), size, value("torvinex_version"), value("annoy_version"),
                  value("created"), fingerprint = value("fingerprint"),
                  origin = if (is.na(value("origin"))) "built" else value("origin"),
                  build_threads = number("build_threads"),
                  graph = identical(value("graph"), "TRUE"))
}

# Checks that the index file is the one its record describes: the recorded
# size, and the recorded fingerprint or, for a record written before
# fingerprints, a file whose structure holds the recorded item count.
check_record_describes_file <- function(record) {
  path <- record$path
  size <- file.size(path)
  if (!isTRUE(size == record$file_size)) {
    abort("the index file ", path, " has ", format(size, scientific = FALSE),
          " bytes but its record says ", format(record$file_size, scientific = FALSE),
          "; the file was replaced or damaged, rebuild it with annoy_build()")
  }
  if (is.na(record$fingerprint)) {
    found <- inspect_index_file(path, record$metric, record$n_dim)
    if (found$n_items != record$n_ref) {
      abort("the index file ", path, " holds ", found$n_items, " rows but its record says ",
            record$n_ref, "; the file or its record was replaced, rebuild the index with ",
            "annoy_build()")
    }
  } else if (!identical(index_fingerprint(path, record$metric, record$n_ref, record$n_dim),
                        record$fingerprint)) {
    abort("the index file ", path, " and its record ", record_path(path), " do not belong ",
          "together (the file was replaced without its record, or a build was interrupted ",
          "between the two); rebuild the index with annoy_build()")
  }
}

# Checks that the index file and its record still describe `index`, holding
# the index's lock shared meanwhile. Returns the record read from disk.
verify_index <- function(index) {
  path <- index$path
  if (!file.exists(path)) abort("the index file ", path, " does not exist")
  record <- with_index_lock(path, exclusive = FALSE, {
    record <- read_record(path)
    check_record_describes_file(record)
    record
  })
  check_same_index(index, record)
  invisible(record)
}

# Refuses an index object whose file was replaced since it was made, by the
# record read from disk.
check_same_index <- function(index, record) {
  # Objects made before fingerprints were recorded have none.
  fingerprint <- if (is.null(index$fingerprint)) NA else index$fingerprint
  same <- if (!is.na(fingerprint) && !is.na(record$fingerprint)) {
    identical(fingerprint, record$fingerprint)
  } else {
    identical(record[c("metric", "n_dim", "n_ref")], index[c("metric", "n_dim", "n_ref")])
  }
  if (!same) {
    abort("the index file ", index$path, " was replaced after this index object was made (its ",
          if (is.na(fingerprint)) "record" else "fingerprint", " differs); reload it with ",
          "annoy_index() or open its path again with annoy_open()")
  }
}

# Writes a record for the index file at `path`, built elsewhere, after
# checking its structure as an index of `metric` and `n_dim`; returns the
# index object. A record that another process wrote meanwhile is read instead.
adopt_index <- function(path, metric, n_dim) {
  with_index_lock(path, exclusive = TRUE, {
    if (file.exists(record_path(path))) {
      index <- read_record(path)
      check_record_describes_file(index)
    } else {
      found <- inspect_index_file(path, metric, n_dim)
      index <- new_annoy_index(path, metric, found$n_items, n_dim, found$n_trees, NA,
                               file.size(path), as.character(utils::packageVersion("torvinex")),
                               NA_character_, format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
                               fingerprint = index_fingerprint(path, metric, found$n_items,
                                                               n_dim),
                               origin = "adopted")
      write_record(index, record_path(path))
    }
    index
  })
}

#' Re-create an index object from its file, or adopt a file built elsewhere
#'
#' Reads the record that [annoy_build()] wrote beside the index file and
#' returns the same index object the build returned, for use in a later R
#' session. The file and its record are checked against each other.
#'
#' An index file without a record (built by RcppAnnoy, by Annoy in another
#' language, or copied without its `.meta` file) is adopted when `metric` and
#' `n_dim` are given: its structure is checked against them, the number of
#' rows and trees is read from the file, and a record is written beside it
#' (its seed and Annoy version unknown, its origin "adopted").
#'
#' @param path Path of the index file.
#' @param metric,n_dim The metric and dimension the index must have: a record
#'   of another metric or dimension is an error. Both are needed to adopt a
#'   file that has no record.
#' @return An `annoy_index` object: the path, metric, number of indexed rows
#'   (`n_ref`), dimension (`n_dim`), number of trees, seed, file size, the
#'   versions of torvinex and RcppAnnoy that built it, the file's fingerprint
#'   and whether it was built or adopted.
#' @seealso [annoy_build()], [annoy_open()]
#' @examples
#' path <- tempfile(fileext = ".ann")
#' annoy_build(matrix(rnorm(200), 50), path, n_trees = 5, seed = 1)
#' index <- annoy_index(path)
#' index
#' unlink(paste0(path, c("", ".meta", ".graph", ".lock")))
#' @export
annoy_index <- function(path, metric = NULL, n_dim = NULL) {
  check_string(path, "path")
  if (!is.null(metric)) check_metric(metric)
  if (!is.null(n_dim)) n_dim <- check_count(n_dim, "n_dim")
  path <- normalizePath(path.expand(path), mustWork = FALSE)
  if (!file.exists(path)) abort("the index file ", path, " does not exist")
  index <- with_index_lock(path, exclusive = FALSE, {
    if (file.exists(record_path(path)) || is.null(metric) || is.null(n_dim)) {
      index <- read_record(path)
      check_record_describes_file(index)
      index
    }
  })
  if (is.null(index)) index <- adopt_index(path, metric, n_dim)
  if (!is.null(metric) && !identical(metric, index$metric)) {
    abort("the index at ", path, " uses metric \"", index$metric, "\", not \"", metric, "\"")
  }
  if (!is.null(n_dim) && n_dim != index$n_dim) {
    abort("the index at ", path, " has dimension ", index$n_dim, ", not ", n_dim)
  }
  index
}
