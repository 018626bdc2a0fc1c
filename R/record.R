# The record kept beside every index file, the index objects made from it,
# and the checks that an index file is the one its record and object describe.
# The index file itself stores neither its metric nor its dimension, so the
# record is what lets a later session open it safely; its fingerprint ties it
# to the one file it describes, and its checksum to every byte of it.

record_fields <- c("metric", "n_ref", "n_dim", "n_trees", "seed", "file_size",
                   "torvinex_version", "annoy_version", "created")
# Fields that records written before them lack: the file's fingerprint and
# checksum (without which a record is refused), whether torvinex built the
# file or adopted one built elsewhere, the threads that built its trees, and
# whether a search graph file lies beside it (see annoy_add_graph()).
optional_record_fields <- c("fingerprint", "checksum", "origin", "build_threads", "graph")
# A field that only the records of shards of an index in shards hold: the
# shard's first row in the index (see record_shard_rows()).
shard_record_fields <- "first_row"

# No record is larger: a file that is must be something else.
record_max_bytes <- 65536

# The version of the Annoy headers the package was compiled against: RcppAnnoy's
# version when this namespace was built at install time.
annoy_library_version <- tryCatch(as.character(utils::packageVersion("RcppAnnoy")),
                                  error = function(e) NA_character_)

record_path <- function(path) paste0(path, ".meta")

new_annoy_index <- function(path, metric, n_ref, n_dim, n_trees, seed, file_size,
                            torvinex_version, annoy_version, created,
                            fingerprint = NA_character_, checksum = NA_character_,
                            origin = "built", build_threads = NA, graph = FALSE) {
  structure(list(path = path, metric = metric, n_ref = as.integer(n_ref),
                 n_dim = as.integer(n_dim), n_trees = as.integer(n_trees),
                 seed = as.integer(seed), file_size = as.numeric(file_size),
                 torvinex_version = torvinex_version, annoy_version = annoy_version,
                 created = created, fingerprint = fingerprint, checksum = checksum,
                 origin = origin, build_threads = as.integer(build_threads),
                 graph = isTRUE(graph)),
            class = "annoy_index")
}

# The fingerprint of the index file at `path` read as the given index.
index_fingerprint <- function(path, metric, n_ref, n_dim) {
  native_call(cpp_index_fingerprint(path, metric_code(metric), n_dim, n_ref))
}

# The checksum of every byte of the file at `path`; a version of the file
# already hashed in this process is not read again unless `again`.
file_checksum <- function(path, again = FALSE) {
  native_call(cpp_file_checksum(path, again))
}

# Checks the structure of the index file at `path` as an index of `metric`
# and `n_dim`; returns the item count and the number of trees it holds, with
# the fingerprint and checksum of the file as such an index, all read through
# one descriptor.
inspect_index_file <- function(path, metric, n_dim) {
  native_call(cpp_inspect_index_file(path, metric_code(metric), n_dim))
}

# What the file at `path` holds of what identifies the file of `record`:
# list(fingerprint, checksum), both read through one descriptor, the checksum
# NA when the fingerprint already differs from the record's (and hashed once
# per version of the file in this process, or `again`).
file_identity <- function(path, record, again = FALSE) {
  native_call(cpp_index_identity(path, metric_code(record$metric),
                                 record$n_ref, record$n_dim, record$fingerprint, again))
}

# Whether `found` (see file_identity()) is the identity of the file of `record`.
same_identity <- function(found, record) {
  identical(found$fingerprint, record$fingerprint) && identical(found$checksum, record$checksum)
}

# The record of `index` as the text of a DCF file.
record_text <- function(index) {
  fields <- c(record_fields, optional_record_fields,
              intersect(shard_record_fields, names(index)))
  values <- lapply(unclass(index)[fields], function(v) format(v, scientific = FALSE))
  lines <- utils::capture.output(write.dcf(as.data.frame(values, stringsAsFactors = FALSE)))
  paste0(lines, "\n", collapse = "")
}

# Writes the record of `index` beside its file, durably, through a temporary
# file and a rename, so a reader sees the old record or the new one whole.
write_record <- function(index) {
  temporary <- builder_file(index$path, ".tmp.meta")
  on.exit(unlink(temporary))
  native_call(cpp_write_new_file(temporary, record_text(index)))
  native_call(cpp_replace_file(temporary, record_path(index$path)))
  invisible(index)
}

# Puts the index built at `building` and the record of `index` in place as a
# pair (see cpp_commit_index()): the old pair stays on any failure.
commit_index <- function(index, building) {
  pending_record <- paste0(building, ".meta")
  native_call(cpp_write_new_file(pending_record, record_text(index)))
  native_call(cpp_commit_index(building, pending_record, index$path,
                               record_path(index$path), paste0(building, ".old")))
}

legacy_record_class <- "torvinex_legacy_record"

# The fields of the file at `path` in R's DCF format, read whole by the native
# reader (which refuses anything but a regular file of at most `max_bytes`),
# or NULL when its text is not DCF.
read_dcf_file <- function(path, max_bytes) {
  bytes <- native_call(cpp_read_record_file(path, max_bytes))
  tryCatch({
    text <- textConnection(rawToChar(bytes))
    on.exit(close(text))
    read.dcf(text)
  }, error = function(e) NULL, warning = function(w) NULL)
}

# Reads the record beside the index file `path` into an index object, refusing
# a missing, unreadable or incomplete record, values no index can have, and a
# record without a fingerprint or checksum (which older versions wrote).
read_record <- function(path) {
  file <- record_path(path)
  fix <- "; rebuild the index with annoy_build()"
  if (!file.exists(file)) {
    abort("the index record ", file, " is missing; copy the .meta file along with the index, ",
          "or adopt the file with annoy_index(path, metric = , n_dim = )")
  }
  fields <- read_dcf_file(file, record_max_bytes)
  if (is.null(fields) || nrow(fields) != 1L || !all(record_fields %in% colnames(fields))) {
    abort("the index record ", file, " is unreadable or incomplete", fix)
  }
  value <- function(name) {
    given <- name %in% colnames(fields) && fields[1L, name] != "NA"
    if (given) unname(fields[1L, name]) else NA_character_
  }
  number <- function(name) suppressWarnings(as.numeric(value(name)))
  count <- function(name, lowest) is_whole_number(number(name)) && number(name) >= lowest
  hex <- function(name) is.na(value(name)) || grepl("^[0-9a-f]{16}$", value(name))
  size <- number("file_size")
  valid <- value("metric") %in% metric_names && count("n_ref", 1) && count("n_dim", 1) &&
    (count("n_trees", 1) || identical(number("n_trees"), -1)) &&
    (is.na(value("seed")) || is_whole_number(number("seed"))) &&
    isTRUE(is.finite(size) && size >= 0 && size == round(size)) &&
    hex("fingerprint") && hex("checksum") &&
    (is.na(value("origin")) || value("origin") %in% c("built", "adopted")) &&
    (is.na(value("build_threads")) || count("build_threads", 1)) &&
    (is.na(value("graph")) || value("graph") %in% c("TRUE", "FALSE")) &&
    (is.na(value("first_row")) || count("first_row", 1))
  if (!valid) abort("the index record ", file, " holds invalid values", fix)
  if (is.na(value("fingerprint")) || is.na(value("checksum"))) {
    stop(structure(
      class = c(legacy_record_class, "torvinex_error", "error", "condition"),
      list(call = NULL, message = paste0(
        "the index record ", file, " has no ", if (is.na(value("fingerprint"))) "fingerprint" else
          "checksum", ", as records of torvinex 0.2.0 and earlier: nothing ties it to the file. ",
        "Adopt the file with annoy_index(\"", path, "\", metric = \"", value("metric"),
        "\", n_dim = ", value("n_dim"), "), which checks it against that metric and dimension ",
        "(write_record = TRUE replaces the record), or rebuild it with annoy_build()"))))
  }
  index <- new_annoy_index(path, value("metric"), number("n_ref"), number("n_dim"),
                           number("n_trees"), number("seed"), size, value("torvinex_version"),
                           value("annoy_version"), value("created"),
                           fingerprint = value("fingerprint"), checksum = value("checksum"),
                           origin = if (is.na(value("origin"))) "built" else value("origin"),
                           build_threads = number("build_threads"),
                           graph = identical(value("graph"), "TRUE"))
  if (!is.na(value("first_row"))) index$first_row <- as.integer(number("first_row"))
  index
}

# The record an index object is checked against: the one on disk, or, for a
# file adopted without writing one (or beside a record too old to trust),
# the object itself.
current_record <- function(index) {
  if (!identical(index$origin, "adopted")) return(read_record(index$path))
  if (!file.exists(record_path(index$path))) return(index)
  tryCatch(read_record(index$path), torvinex_legacy_record = function(e) index)
}

interrupted_build_class <- "torvinex_interrupted_build"

# What an error says of an index read by path that another process replaced
# during the call, after naming it.
changed_during_call_text <- paste(" changed during the call (another process rebuilt or",
                                  "replaced it); call again")

# Refuses an index file that its record does not describe, naming the index
# of an interrupted build that the record does describe, if there is one.
refuse_unmatched_file <- function(record, ...) {
  pending <- interrupted_build_index(record)
  if (is.null(pending)) abort(...)
  stop(structure(
    class = c(interrupted_build_class, "torvinex_error", "error", "condition"),
    list(call = NULL, pending = pending, message = paste0(
      "the index file ", record$path, " and its record ", record_path(record$path),
      " do not belong together: a build was interrupted after putting its record in place, ",
      "and its index is at ", pending, "; annoy_index(\"", record$path, "\") puts it in place"))))
}

# Checks that the index file is the one its record describes: the recorded
# size and fingerprint, and the checksum of every byte (hashed once per
# version of the file in this process, or `again`).
check_record_describes_file <- function(record, again = FALSE) {
  check_recorded_size(record)
  refuse_other_identity(record, file_identity(record$path, record, again))
}

check_recorded_size <- function(record) {
  path <- record$path
  size <- file.size(path)
  if (!isTRUE(size == record$file_size)) {
    refuse_unmatched_file(record, "the index file ", path, " has ",
                          format(size, scientific = FALSE), " bytes but its record says ",
                          format(record$file_size, scientific = FALSE),
                          "; the file was replaced or damaged, rebuild it with annoy_build()")
  }
}

# Refuses the index file of `record` when what it holds, `found` (see
# file_identity()), is not what the record says.
refuse_other_identity <- function(record, found) {
  path <- record$path
  if (!identical(found$fingerprint, record$fingerprint)) {
    refuse_unmatched_file(record, "the index file ", path, " and its record ", record_path(path),
                          " do not belong together (the file was replaced without its record, ",
                          "or a build was interrupted between the two); rebuild the index with ",
                          "annoy_build()")
  }
  if (!identical(found$checksum, record$checksum)) {
    abort("the index file ", path, " does not match the checksum of its record (",
          found$checksum, ", not ", record$checksum, "): it was damaged or written in place ",
          "since it was ", if (identical(record$origin, "adopted")) "adopted" else "built",
          "; rebuild it with annoy_build()")
  }
}

# Checks that the index file and its record still describe `index`, holding
# the index's lock shared meanwhile. Returns the record. For an index object
# made from a path in this same call, a different file means that another
# process replaced it meanwhile.
verify_index <- function(index, again = FALSE) {
  check_index_exists(index$path)
  record <- with_index_lock(index$path, exclusive = FALSE, {
    record <- current_record(index)
    check_record_describes_file(record, again)
    record
  })
  check_same_index(index, record)
  invisible(record)
}

# Refuses a path that holds no index file, or a FIFO, socket or device
# there (which is never opened: a FIFO would wait for a writer for ever).
check_index_exists <- function(path) {
  kind <- file_kind(path)
  if (kind == "missing") abort("the index file ", path, " does not exist")
  if (kind == "other") abort("the index file ", path, " is not a regular file")
}

# Opens a handle of `index` once verify_index() would find its file to be
# the one its record describes, with the caller holding the index's lock:
# the file is opened once, and its fingerprint, its checksum and the walk over
# its nodes read through the descriptor the handle keeps. Returns
# list(pointer, record).
open_verified_index <- function(index, prefault) {
  check_index_exists(index$path)
  record <- current_record(index)
  check_recorded_size(record)
  opened <- native_call(cpp_annoy_open_recorded(metric_code(record$metric),
                                                record$path, record$n_ref, record$n_dim, prefault,
                                                record$fingerprint, record$checksum))
  refuse_other_identity(record, opened)
  tryCatch(check_same_index(index, record), error = function(e) {
    cpp_handle_close(opened$handle)
    stop(e)
  })
  list(pointer = opened$handle, record = record)
}

# Refuses an index object whose file was replaced since it was made, by the
# record read from disk.
check_same_index <- function(index, record) {
  # Objects made before fingerprints were recorded have none.
  fingerprint <- if (is.null(index$fingerprint)) NA else index$fingerprint
  same <- if (!is.na(fingerprint) && !is.na(record$fingerprint)) {
    identical(fingerprint, record$fingerprint) &&
      (is.null(index$checksum) || identical(index$checksum, record$checksum))
  } else {
    identical(record[c("metric", "n_dim", "n_ref")], index[c("metric", "n_dim", "n_ref")])
  }
  if (!same && isTRUE(attr(index, "by_path"))) {
    abort("the index file ", index$path, changed_during_call_text)
  }
  if (!same) {
    abort("the index file ", index$path, " was replaced after this index object was made (its ",
          if (is.na(fingerprint)) "record" else "fingerprint", " differs); reload it with ",
          "annoy_index() or open its path again with annoy_open()")
  }
}

# The index object of the file at `path`, built elsewhere, after checking
# its structure as an index of `metric` and `n_dim`. With `write_record`, its
# record is written beside it (unless another process wrote one meanwhile,
# which is read instead); otherwise nothing is written.
adopt_index <- function(path, metric, n_dim, write_record) {
  found <- inspect_index_file(path, metric, n_dim)
  index <- new_annoy_index(path, metric, found$n_items, n_dim, found$n_trees, NA,
                           file.size(path), as.character(utils::packageVersion("torvinex")),
                           NA_character_, format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
                           fingerprint = found$fingerprint, checksum = found$checksum,
                           origin = "adopted")
  if (!write_record) return(index)
  with_index_lock(path, exclusive = TRUE, {
    written <- tryCatch(read_record(path), error = function(e) NULL)
    if (is.null(written)) {
      write_record(index)
    } else {
      check_record_describes_file(written)
      index <- written
    }
    index
  })
}

# The index object of the file at `path` from its record, or NULL when the
# file is to be adopted (`adopt`: no record, or one too old to trust). An
# interrupted build whose record is in place has its index put in place first.
read_index_pair <- function(path, adopt) {
  attempt <- function() {
    with_index_lock(path, exclusive = FALSE, {
      record <- if (adopt && !file.exists(record_path(path))) NULL else
        tryCatch(read_record(path), torvinex_legacy_record = function(e) if (adopt) NULL else stop(e))
      if (!is.null(record)) check_record_describes_file(record)
      record
    })
  }
  tryCatch(attempt(), torvinex_interrupted_build = function(e) {
    finished <- tryCatch({
      with_index_lock(path, exclusive = TRUE, settle_builds(path))
      TRUE
    }, error = function(failure) FALSE)
    if (!finished) stop(e)
    attempt()
  })
}

#' Re-create an index object from its file, or adopt a file built elsewhere
#'
#' Reads the record that [annoy_build()] wrote beside the index file and
#' returns the same index object the build returned, for use in a later R
#' session. The file and its record are checked against each other: size,
#' fingerprint and a checksum of the whole file (see [annoy_verify()]). A
#' build interrupted between putting its record and its index in place is
#' finished here.
#'
#' An index file without a record (built by RcppAnnoy, by Annoy in another
#' language, or copied without its `.meta` file), or with a record written
#' by torvinex 0.2.0 or earlier (without fingerprint or checksum), is adopted
#' when `metric` and `n_dim` are given: its structure and values are checked
#' against them, and the number of rows and trees is read from the file. The
#' record lives in the returned object (its seed and Annoy version unknown,
#' its origin "adopted"); nothing is written beside the file unless
#' `write_record = TRUE`.
#'
#' Adoption refuses a file that does not fit the metric and dimension given
#' wherever the file can tell: the node size must fit the dimension, split
#' planes must have unit length, and items must hold what the metric stores
#' beside them (angular: their squared length; dot: the extra coordinate that
#' makes all items equally long). Files of euclidean and manhattan indexes
#' cannot be told apart, nor a dot index of dimension `d` from an angular
#' index of dimension `d + 1` written by an old Annoy (which stored no
#' lengths) whose rows all have one length and a non-negative first column.
#'
#' @param path Path of the index file, or of the manifest of an index in
#'   shards (see [annoy_build()]), which is recognised by its first line and
#'   read with every shard file checked to be there and to be the one it
#'   lists.
#' @param metric,n_dim The metric and dimension the index must have: a record
#'   of another metric or dimension is an error. Both are needed to adopt a
#'   file.
#' @param write_record When adopting, write the record beside the file
#'   (`paste0(path, ".meta")`, with a lock file `paste0(path, ".lock")`), so
#'   that `annoy_index(path)` finds it later.
#' @return An `annoy_index` object: the path, metric, number of indexed rows
#'   (`n_ref`), dimension (`n_dim`), number of trees, seed, file size, the
#'   versions of torvinex and RcppAnnoy that built it, the file's fingerprint
#'   and checksum, and whether it was built or adopted.
#' @seealso [annoy_build()], [annoy_open()], [annoy_verify()], [annoy_delete()]
#' @examples
#' path <- tempfile(fileext = ".ann")
#' annoy_build(matrix(rnorm(200), 50), path, n_trees = 5, seed = 1)
#' index <- annoy_index(path)
#' index
#' annoy_delete(index)
#' @export
annoy_index <- function(path, metric = NULL, n_dim = NULL, write_record = FALSE) {
  check_string(path, "path")
  if (!is.null(metric)) check_metric(metric)
  if (!is.null(n_dim)) n_dim <- check_count(n_dim, "n_dim")
  check_flag(write_record, "write_record")
  path <- normalizePath(path.expand(path), mustWork = FALSE)
  check_index_exists(path)
  if (is_manifest_file(path)) {
    index <- read_manifest(path)
  } else {
    index <- read_index_pair(path, adopt = !is.null(metric) && !is.null(n_dim))
    if (is.null(index)) index <- adopt_index(path, metric, n_dim, write_record)
  }
  if (!is.null(metric) && !identical(metric, index$metric)) {
    abort("the index at ", path, " uses metric \"", index$metric, "\", not \"", metric, "\"")
  }
  if (!is.null(n_dim) && n_dim != index$n_dim) {
    abort("the index at ", path, " has dimension ", index$n_dim, ", not ", n_dim)
  }
  index
}

#' Check every byte of an index file
#'
#' Hashes the whole index file again and compares the result with the
#' checksum in its record (XXH3, 64 bits), besides the size and fingerprint
#' that every open checks. Opening a file ([annoy_index()], [annoy_open()], a
#' search) verifies the checksum the first time each version of the file
#' (its device, inode, size and times) is opened in a session; this function
#' reads the file anew whatever was checked before, as after a disk error.
#' An index with a search graph has its graph file read and checked too: its
#' checksum, and that every offset and item number in it is in range.
#'
#' @param index An index object, a handle from [annoy_open()], or the path of
#'   an index file. For an index in shards, every shard is checked against
#'   its record and the manifest, and an error names the shard that differs.
#' @return `index`, invisibly, when the file matches its record; an error
#'   saying what differs otherwise.
#' @seealso [annoy_index()]
#' @examples
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(matrix(rnorm(200), 50), path, n_trees = 5, seed = 1)
#' annoy_verify(index)
#' annoy_delete(index)
#' @export
annoy_verify <- function(index) {
  if (is_sharded(index)) return(verify_shards(index))
  checked <- if (inherits(index, "annoy_handle")) index$index else as_index(index)
  record <- verify_index(checked, again = TRUE)
  if (isTRUE(record$graph)) {
    native_call(cpp_check_graph_file(search_graph_path(record$path), record$n_ref,
                                     record$fingerprint))
  }
  invisible(index)
}
