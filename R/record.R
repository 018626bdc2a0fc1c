# The record kept beside every index file, and the index objects made from it.
# The index file itself stores neither its metric nor its dimension, so the
# record is what lets a later session open it safely.

record_fields <- c("metric", "n_ref", "n_dim", "n_trees", "seed", "file_size",
                   "torvinex_version", "annoy_version", "created")
# Fields that records of later versions add; older records lack them.
optional_record_fields <- c("build_threads")

# The version of the Annoy headers the package was compiled against: RcppAnnoy's
# version when this namespace was built at install time.
annoy_library_version <- tryCatch(as.character(utils::packageVersion("RcppAnnoy")),
                                  error = function(e) NA_character_)

record_path <- function(path) paste0(path, ".meta")

new_annoy_index <- function(path, metric, n_ref, n_dim, n_trees, seed, file_size,
                            torvinex_version, annoy_version, created, build_threads = NA) {
  structure(list(path = path, metric = metric, n_ref = as.integer(n_ref),
                 n_dim = as.integer(n_dim), n_trees = as.integer(n_trees),
                 seed = as.integer(seed), file_size = as.numeric(file_size),
                 torvinex_version = torvinex_version, annoy_version = annoy_version,
                 created = created, build_threads = as.integer(build_threads)),
            class = "annoy_index")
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
# a missing, unreadable or incomplete record.
read_record <- function(path) {
  file <- record_path(path)
  fix <- "; rebuild the index with annoy_build()"
  if (!file.exists(file)) abort("the index record ", file, " is missing", fix)
  fields <- tryCatch(read.dcf(file), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fields) || nrow(fields) != 1L || !all(record_fields %in% colnames(fields))) {
    abort("the index record ", file, " is unreadable or incomplete", fix)
  }
  value <- function(name) unname(fields[1L, name])
  number <- function(name) suppressWarnings(as.numeric(value(name)))
  numbers <- vapply(c("n_ref", "n_dim", "n_trees", "seed", "file_size"), number, numeric(1))
  if (anyNA(numbers) || !value("metric") %in% metric_names || numbers[["n_ref"]] < 1 ||
      numbers[["n_dim"]] < 1) {
    abort("the index record ", file, " holds invalid values", fix)
  }
  new_annoy_index(path, value("metric"), numbers[["n_ref"]], numbers[["n_dim"]],
                  numbers[["n_trees"]], numbers[["seed"]], numbers[["file_size"]],
                  value("torvinex_version"), value("annoy_version"), value("created"),
                  build_threads = if ("build_threads" %in% colnames(fields)) number("build_threads") else NA)
}

# Checks that the index file and its record still describe `index`: the file
# exists with the recorded size, and the record agrees with the object on
# metric, item count and dimension. Returns the record read from disk.
verify_index <- function(index) {
  path <- index$path
  if (!file.exists(path)) abort("the index file ", path, " does not exist")
  record <- read_record(path)
  for (field in c("metric", "n_dim", "n_ref")) {
    if (!identical(record[[field]], index[[field]])) {
      abort("the index record ", record_path(path), " gives ", field, " ", record[[field]],
            " but the index has ", field, " ", index[[field]],
            "; the file was rebuilt or replaced, reload it with annoy_index()")
    }
  }
  size <- file.size(path)
  if (!isTRUE(size == record$file_size)) {
    abort("the index file ", path, " has ", format(size, scientific = FALSE),
          " bytes but its record says ", format(record$file_size, scientific = FALSE),
          "; the file was replaced or damaged, rebuild it with annoy_build()")
  }
  node <- annoy_node_size(record$metric, record$n_dim)
  if (size %% node != 0 || size / node < record$n_ref) {
    abort("the index file ", path, " cannot hold ", record$n_ref, " rows of dimension ",
          record$n_dim, " for metric \"", record$metric, "\" as its record says",
          "; the file or its record was replaced, rebuild the index with annoy_build()")
  }
  invisible(record)
}

# Bytes per node of an Annoy index file: a header (item count, two children,
# and an offset for euclidean and manhattan or a norm term for dot) followed
# by the coordinates as floats. A valid file holds a whole number of nodes,
# at least one per item.
annoy_node_size <- function(metric, n_dim) {
  header <- if (metric_code(metric) == 2L) 12 else 16
  header + 4 * n_dim
}

#' Re-create an index object from its file
#'
#' Reads the record that [annoy_build()] wrote beside the index file and
#' returns the same index object the build returned, for use in a later R
#' session. The file and its record are checked against each other.
#'
#' @param path Path of the index file.
#' @param metric,n_dim Optional expectations: when given, a record of another
#'   metric or dimension is an error.
#' @return An `annoy_index` object: the path, metric, number of indexed rows
#'   (`n_ref`), dimension (`n_dim`), number of trees, seed, file size and the
#'   versions of torvinex and RcppAnnoy that built it.
#' @seealso [annoy_build()], [annoy_open()]
#' @examples
#' path <- tempfile(fileext = ".ann")
#' annoy_build(matrix(rnorm(200), 50), path, n_trees = 5, seed = 1)
#' index <- annoy_index(path)
#' index
#' unlink(c(path, paste0(path, ".meta")))
#' @export
annoy_index <- function(path, metric = NULL, n_dim = NULL) {
  check_string(path, "path")
  path <- normalizePath(path.expand(path), mustWork = FALSE)
  if (!file.exists(path)) abort("the index file ", path, " does not exist")
  index <- read_record(path)
  if (!is.null(metric)) {
    check_metric(metric)
    if (!identical(metric, index$metric)) {
      abort("the index at ", path, " uses metric \"", index$metric, "\", not \"", metric, "\"")
    }
  }
  if (!is.null(n_dim)) {
    n_dim <- check_count(n_dim, "n_dim")
    if (n_dim != index$n_dim) {
      abort("the index at ", path, " has dimension ", index$n_dim, ", not ", n_dim)
    }
  }
  verify_index(index)
  index
}
