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

# Whether the file at `path` is a manifest (read from its first bytes).
is_manifest_file <- function(path) {
  if (!file.exists(path) || dir.exists(path)) return(FALSE)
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
  read_manifest(normalizePath(path.expand(index)))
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
# temporary file, synced, then renamed over the path.
write_manifest <- function(sharded) {
  temporary <- builder_file(sharded$path, ".tmp")
  on.exit(unlink(temporary))
  native_call(cpp_write_new_file(temporary, manifest_text(sharded)))
  native_call(cpp_replace_file(temporary, sharded$path))
  invisible(sharded)
}

# The index in shards whose manifest is at `path`, after checking the
# manifest's values and that every shard file is there with a record that
# the manifest describes (its size, fingerprint and checksum; the bytes of a
# shard are checked as it is opened, and all of them by annoy_verify()).
read_manifest <- function(path) {
  fields <- read_dcf_file(path, manifest_max_bytes)
  invalid <- function() abort("the manifest ", path, " of an index in shards is unreadable or ",
                              "holds invalid values; rebuild the index with annoy_build()")
  if (is.null(fields) || nrow(fields) < 2L ||
      !all(c("format", manifest_fields, shard_fields) %in% colnames(fields))) invalid()
  header <- fields[1L, ]
  records <- fields[-1L, shard_fields, drop = FALSE]
  number <- function(x) suppressWarnings(as.numeric(x))
  shards <- data.frame(file = file.path(shards_dir(path), records[, "file"]),
                       first_row = as.integer(number(records[, "first_row"])),
                       n_ref = as.integer(number(records[, "n_ref"])),
                       file_size = number(records[, "file_size"]),
                       fingerprint = records[, "fingerprint"], checksum = records[, "checksum"],
                       stringsAsFactors = FALSE)
  counts <- c(shards$first_row, shards$n_ref, number(header[c("n_dim", "n_ref")]))
  valid <- identical(unname(header["format"]), manifest_format) &&
    header[["metric"]] %in% metric_names && all(is.finite(counts)) && all(counts >= 1) &&
    number(header[["n_shards"]]) == nrow(shards) &&
    all(shards$first_row == cumsum(c(1, shards$n_ref))[seq_len(nrow(shards))]) &&
    sum(shards$n_ref) == number(header[["n_ref"]]) &&
    !any(grepl("(^|/)[.][.](/|$)", records[, "file"]))
  if (!valid) invalid()
  sharded <- new_sharded_index(path, header[["metric"]], number(header[["n_dim"]]),
                               number(header[["n_trees"]]), number(header[["seed"]]),
                               identical(header[["graph"]], "TRUE"), header[["build"]],
                               header[["created"]], header[["torvinex_version"]], shards)
  for (s in seq_len(nrow(shards))) shard_record(sharded, s)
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
# the one the manifest lists (replaced, rebuilt, or of another size).
shard_record <- function(sharded, s) {
  shard <- sharded$shards[s, ]
  label <- shard_label(sharded, s)
  if (!file.exists(shard$file)) {
    abort(label, " of the index ", sharded$path, " is missing; rebuild the index with ",
          "annoy_build()")
  }
  record <- tryCatch(read_record(shard$file), error = function(e) {
    abort(label, " cannot be read: ", conditionMessage(e))
  })
  same <- identical(record$fingerprint, shard$fingerprint) &&
    identical(record$checksum, shard$checksum) && record$n_ref == shard$n_ref &&
    identical(record$metric, sharded$metric) && record$n_dim == sharded$n_dim &&
    isTRUE(file.size(shard$file) == shard$file_size)
  if (!same) {
    abort(label, " is not the shard the manifest ", sharded$path, " lists (it was replaced, ",
          "rebuilt or damaged since); rebuild the index with annoy_build()")
  }
  record
}

# Runs `code` for shard `s`, raising its errors again with the shard named.
with_shard_named <- function(sharded, s, code) {
  tryCatch(code, torvinex_error = function(e) {
    message <- conditionMessage(e)
    if (startsWith(message, "shard ")) stop(e)
    abort(shard_label(sharded, s), ": ", message)
  })
}
