# The manifest of an index in shards: a small text file at the index's path
# that lists its shards (ordinary torvinex indexes over contiguous row ranges,
# kept in a folder beside it), with each shard's rows, fingerprint and
# checksum. It is written last and renamed into place whole, so a path either
# holds a complete index in shards or none, and a shard file replaced since
# is refused by its fingerprint.

# The first line of every manifest, by which annoy_index() recognises one.
manifest_format <- "torvinex sharded index 1"

manifest_fields <- c("metric", "n_ref", "n_dim", "n_shards", "n_trees", "seed", "graph", "build",
                     "created", "torvinex_version")
shard_fields <- c("shard", "file", "first_row", "n_ref", "file_size", "fingerprint", "checksum")

# No manifest is larger: a file that is must be something else.
manifest_max_bytes <- 64 * 1024^2

# The folder beside the manifest at `path` that holds its builds' shards.
shards_dir <- function(path) paste0(path, ".shards")

# Whether the file at `path` is a manifest (read from its first bytes). Only
# a regular file is opened: a FIFO would wait for a writer for ever.
is_manifest_file <- function(path) {
  if (file_kind(path) != "regular") return(FALSE)
  head <- tryCatch(readBin(path, "raw", nchar(manifest_format) + 8L), error = function(e) raw())
  identical(head[seq_len(min(length(head), 8L + nchar(manifest_format)))],
            charToRaw(paste0("format: ", manifest_format)))
}

# Whether `index` is an index in shards, a handle of one, or the path of one.
is_sharded <- function(index) {
  inherits(index, c("annoy_sharded_index", "annoy_sharded_handle")) ||
    (is.character(index) && length(index) == 1L && !is.na(index) &&
       is_manifest_file(path.expand(index)))
}

# The index in shards of `index` (an object, a handle of one or a path).
as_sharded <- function(index) {
  if (inherits(index, "annoy_sharded_handle")) return(index$index)
  if (inherits(index, "annoy_sharded_index")) return(index)
  # Read in this call: a shard replaced later means another process rebuilt
  # the index meanwhile (see refuse_unlisted_shard()).
  structure(read_manifest(normalizePath(path.expand(index))), by_path = TRUE)
}

new_sharded_index <- function(path, metric, n_dim, n_trees, seed, graph, build, created,
                              torvinex_version, shards) {
  structure(list(path = path, metric = metric, n_ref = as.integer(sum(shards$n_ref)),
                 n_dim = as.integer(n_dim), n_shards = nrow(shards),
                 n_trees = as.integer(n_trees), seed = as.integer(seed), graph = isTRUE(graph),
                 build = build, created = created, torvinex_version = torvinex_version,
                 shards = shards),
            class = "annoy_sharded_index")
}

# `sharded` with the shards of the data frame `shards` (its rows counted again).
with_shards <- function(sharded, shards) {
  sharded$shards <- shards
  sharded$n_shards <- nrow(shards)
  sharded$n_ref <- as.integer(sum(shards$n_ref))
  sharded
}

# The text of the manifest of `sharded`: one record of the index, then one
# per shard, its file named relative to the shard folder.
manifest_text <- function(sharded) {
  shards <- sharded$shards
  shards$file <- substring(shards$file, nchar(shards_dir(sharded$path)) + 2L)
  shards$shard <- seq_len(nrow(shards))
  lines <- function(values) {
    paste0(names(values), ": ", vapply(values, format, character(1), scientific = FALSE))
  }
  header <- c(paste0("format: ", manifest_format), lines(unclass(sharded)[manifest_fields]))
  records <- lapply(seq_len(nrow(shards)), function(s) {
    c("", lines(as.list(shards[s, shard_fields])))
  })
  paste0(c(header, unlist(records)), "\n", collapse = "")
}

# Writes the manifest of `sharded` at its path, durably and whole: through a
# temporary file, synced, then renamed over the path. The files of its build
# folder (shards, their records, graphs and locks, the plan) take the mode
# of what the path holds first, as the manifest does, so that all of an
# index's files keep one mode across rebuilds.
write_manifest <- function(sharded) {
  if (file.exists(sharded$path)) {
    files <- list.files(unique(dirname(sharded$shards$file)), full.names = TRUE,
                        all.files = TRUE, no.. = TRUE)
    files <- files[file_kind(files, follow = FALSE) == "regular"]
    Sys.chmod(files, file.mode(sharded$path), use_umask = FALSE)
  }
  temporary <- builder_file(sharded$path, ".tmp")
  on.exit(unlink(temporary))
  native_call(cpp_write_new_file(temporary, manifest_text(sharded)))
  native_call(cpp_replace_file(temporary, sharded$path))
  invisible(sharded)
}

# Whether each of `names` is one entry of a folder: not empty, not "." or
# "..", without a separator or a control character. The paths a manifest
# holds are made of such names, so that none leads out of the shard folder.
is_entry_name <- function(names) {
  !is.na(names) & nzchar(names) & !names %in% c(".", "..") & !grepl("[/\\[:cntrl:]]", names)
}

# Whether each shard file of a manifest (`files`, relative to the shard
# folder) is an entry of its build folder `build`, as builds write them.
in_build_folder <- function(files, build) {
  parts <- strsplit(files, "/", fixed = TRUE)
  vapply(parts, function(p) length(p) == 2L && identical(p[1L], build) && is_entry_name(p[2L]),
         logical(1))
}

manifest_number <- function(text) suppressWarnings(as.numeric(text))
is_count_text <- function(text) {
  vapply(manifest_number(text), function(n) is_whole_number(n) && n >= 1, logical(1))
}
is_hex_text <- function(text) !is.na(text) & grepl("^[0-9a-f]{16}$", text)

# What each field of a manifest's header may hold, as a test of its text.
manifest_field_valid <- list(
  metric = function(v) v %in% metric_names,
  n_ref = is_count_text,
  n_dim = is_count_text,
  n_shards = is_count_text,
  n_trees = function(v) is_count_text(v) || identical(v, "-1"),
  seed = function(v) is_whole_number(manifest_number(v)),
  graph = function(v) v %in% c("TRUE", "FALSE"),
  build = is_entry_name,
  created = function(v) grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}", v),
  torvinex_version = function(v) grepl("^[0-9]+([.-][0-9]+)+$", v))

# What each field of a manifest's shard records may hold (`s`, the shard's
# place in the manifest; `build`, the header's build folder).
shard_field_valid <- list(
  shard = function(v, s, build) identical(manifest_number(v), as.numeric(s)),
  file = function(v, s, build) in_build_folder(v, build),
  first_row = function(v, s, build) is_count_text(v),
  n_ref = function(v, s, build) is_count_text(v),
  file_size = function(v, s, build) {
    size <- manifest_number(v)
    isTRUE(is.finite(size) && size >= 0 && size == round(size))
  },
  fingerprint = function(v, s, build) is_hex_text(v),
  checksum = function(v, s, build) is_hex_text(v))

# Refuses the manifest at `path` for the reason given, naming it.
refuse_manifest <- function(path, ...) {
  abort("the manifest ", path, " of an index in shards ", ..., "; rebuild the index with ",
        "annoy_build()")
}

# The header and shard records of the manifest at `path` (a matrix of
# fields, one row for the header and one a shard), every field checked.
read_manifest_fields <- function(path) {
  if (!file.exists(path)) refuse_deleted_shards(path)
  fields <- read_dcf_file(path, manifest_max_bytes)
  if (is.null(fields) || nrow(fields) < 2L ||
      !all(c("format", manifest_fields, shard_fields) %in% colnames(fields)) ||
      !identical(unname(fields[1L, "format"]), manifest_format)) {
    refuse_manifest(path, "is unreadable or incomplete")
  }
  invalid <- function(field, value, s = NULL) {
    refuse_manifest(path, "holds an invalid ", field, if (!is.null(s)) paste(" in shard", s),
                    " (", encodeString(value, quote = "\""), ")")
  }
  header <- fields[1L, ]
  for (field in manifest_fields) {
    if (!isTRUE(manifest_field_valid[[field]](header[[field]]))) invalid(field, header[[field]])
  }
  for (s in seq_len(nrow(fields) - 1L)) {
    for (field in shard_fields) {
      value <- fields[s + 1L, field]
      if (!isTRUE(shard_field_valid[[field]](value, s, header[["build"]]))) invalid(field, value, s)
    }
  }
  fields
}

# The index in shards whose manifest is at `path`, after checking the
# manifest's values and that every shard file is there with a record that
# the manifest describes (its size, fingerprint, checksum and rows; the
# bytes of a shard are checked as it is opened, and all of them by
# annoy_verify()). Every path the manifest names lies in its shard folder.
read_manifest <- function(path) {
  fields <- read_manifest_fields(path)
  header <- fields[1L, ]
  records <- fields[-1L, shard_fields, drop = FALSE]
  number <- manifest_number
  shards <- data.frame(file = file.path(shards_dir(path), records[, "file"]),
                       first_row = as.integer(number(records[, "first_row"])),
                       n_ref = as.integer(number(records[, "n_ref"])),
                       file_size = number(records[, "file_size"]),
                       fingerprint = records[, "fingerprint"], checksum = records[, "checksum"],
                       stringsAsFactors = FALSE)
  if (number(header[["n_shards"]]) != nrow(shards)) {
    refuse_manifest(path, "says n_shards ", header[["n_shards"]], " but lists ", nrow(shards),
                    " shards")
  }
  if (!identical(as.numeric(shards$first_row), cumsum(c(1, shards$n_ref))[seq_len(nrow(shards))])) {
    refuse_manifest(path, "lists shards whose rows do not follow on from one another")
  }
  if (sum(as.numeric(shards$n_ref)) != number(header[["n_ref"]])) {
    refuse_manifest(path, "says n_ref ", header[["n_ref"]], " but its shards hold ",
                    format(sum(as.numeric(shards$n_ref)), scientific = FALSE), " rows")
  }
  if (anyDuplicated(shards$file)) refuse_manifest(path, "lists one shard file twice")
  sharded <- new_sharded_index(path, header[["metric"]], number(header[["n_dim"]]),
                               number(header[["n_trees"]]), number(header[["seed"]]),
                               identical(header[["graph"]], "TRUE"), header[["build"]],
                               header[["created"]], header[["torvinex_version"]], shards)
  # Read by path in this call: a shard replaced meanwhile is a rebuild.
  read_by_path <- structure(sharded, by_path = TRUE)
  for (s in seq_len(nrow(shards))) shard_record(read_by_path, s)
  sharded
}

# How a shard is named in errors: its number, rows and file.
shard_label <- function(sharded, s) {
  shard <- sharded$shards[s, ]
  sprintf("shard %d (rows %s-%s, file %s)", s, format(shard$first_row, scientific = FALSE),
          format(shard$first_row + shard$n_ref - 1, scientific = FALSE), shard$file)
}

# The index object of shard `s` of `sharded`, read from the shard's record
# and refused, naming the shard, when the shard file is missing or is not
# the one the manifest lists (replaced, rebuilt, of another size, or of
# other rows: a shard's record says its first row, which records written
# before it was kept there do not). When the manifest itself no longer lists
# these shards, the error says that instead (see refuse_unlisted_shard()).
shard_record <- function(sharded, s) {
  shard <- sharded$shards[s, ]
  label <- shard_label(sharded, s)
  if (!file.exists(shard$file)) {
    refuse_unlisted_shard(sharded, label, " of the index ", sharded$path, " is missing; rebuild ",
                          "the index with annoy_build()")
  }
  record <- tryCatch(read_record(shard$file), error = function(e) {
    refuse_unlisted_shard(sharded, label, " cannot be read: ", conditionMessage(e))
  })
  same <- identical(record$fingerprint, shard$fingerprint) &&
    identical(record$checksum, shard$checksum) && record$n_ref == shard$n_ref &&
    identical(record$metric, sharded$metric) && record$n_dim == sharded$n_dim &&
    isTRUE(file.size(shard$file) == shard$file_size)
  if (same && !is.null(record$first_row) && record$first_row != shard$first_row) {
    refuse_unlisted_shard(sharded, label, " was built for the rows from ",
                          format(record$first_row, scientific = FALSE), ", not those the ",
                          "manifest ", sharded$path, " lists (shards dropped, swapped or listed ",
                          "twice); rebuild the index with annoy_build()")
  }
  if (!same) {
    refuse_unlisted_shard(sharded, label, " is not the shard the manifest ", sharded$path,
                          " lists (it was replaced, rebuilt, moved or damaged since); rebuild ",
                          "the index with annoy_build()")
  }
  record
}

index_changed_class <- "torvinex_index_changed"

# Refuses a shard of `sharded` that is missing or other than listed: when
# the manifest at its path is gone, the index was deleted or moved; when it
# lists other shards now, another process rebuilt the index since `sharded`
# was read (in this call, for one read by path: call again); otherwise the
# shard itself is at fault, and the error is `label` and `...`.
refuse_unlisted_shard <- function(sharded, label, ...) {
  path <- sharded$path
  if (lists_same_shards(sharded)) abort(label, ...)
  refuse_changed_shards(sharded)
}

# Whether the manifest at the path of `sharded` lists the shards it lists:
# the same files with the same fingerprints and checksums.
lists_same_shards <- function(sharded) {
  path <- sharded$path
  fields <- if (is_manifest_file(path)) tryCatch(read_dcf_file(path, manifest_max_bytes),
                                                 error = function(e) NULL)
  columns <- c("file", "fingerprint", "checksum")
  if (is.null(fields) || nrow(fields) < 2L || !all(columns %in% colnames(fields))) return(FALSE)
  listed <- fields[-1L, columns, drop = FALSE]
  listed[, "file"] <- file.path(shards_dir(path), listed[, "file"])
  identical(unname(listed), unname(as.matrix(sharded$shards[columns])))
}

# Refuses `sharded` once the manifest at its path no longer lists its
# shards: deleted or moved, or rebuilt since (during the call, for an index
# read by path in it).
refuse_changed_shards <- function(sharded) {
  path <- sharded$path
  if (!file.exists(path)) refuse_deleted_shards(path)
  message <- if (isTRUE(attr(sharded, "by_path"))) {
    paste0("the index in shards ", path, changed_during_call_text)
  } else {
    paste0("the index in shards ", path, " was rebuilt or replaced after this index object was ",
           "made; reload it with annoy_index() or open its path again with annoy_open()")
  }
  stop(structure(class = c(index_changed_class, "torvinex_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

refuse_deleted_shards <- function(path) {
  stop(structure(class = c(index_changed_class, "torvinex_error", "error", "condition"),
                 list(message = paste0("the index in shards ", path, " was deleted or moved: ",
                                       "its manifest is gone"), call = NULL)))
}

# Runs `code` for shard `s`, raising its errors again with the shard named
# (but for those that say the whole index changed).
with_shard_named <- function(sharded, s, code) {
  tryCatch(code, torvinex_error = function(e) {
    message <- conditionMessage(e)
    if (startsWith(message, "shard ") || inherits(e, index_changed_class)) stop(e)
    abort(shard_label(sharded, s), ": ", message)
  })
}

# Writes the first row of the shard `index` (an index object of a shard
# built for rows from `first_row`) into its record, so that a manifest that
# lists the shard at other rows is refused.
record_shard_rows <- function(index, first_row) {
  if (identical(index$first_row, as.integer(first_row))) return(index)
  index$first_row <- as.integer(first_row)
  write_record(index)
}
