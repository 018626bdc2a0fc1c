# Searches of an index in shards: each shard is searched as an ordinary index
# and its neighbours, numbered by the shard's first row, are merged into each
# query row's running k nearest (by distance, ties by row number). Shards are
# visited one after another, each loaded, searched for every block of query
# rows and unloaded again, unless a handle keeps them all loaded; the running
# neighbours live in the outputs, so neither the index nor the results need
# to fit in memory.

# Query rows merged per block: the running neighbours of one block are read
# from the outputs, merged with a shard's and written back.
shard_block_rows <- 65536L

# Rows of a kNN across shards searched per block: their searches merge into
# the running neighbours natively, so a block holds no more than its rows'
# values, and its rows are as many as a search orders by their paths at a
# time (see search.h), which keeps more of a shard in the caches from one
# row's search to the next.
shard_knn_block_rows <- 262144L

# Whether larger values of the metric's reported distance are nearer (the
# inner products of "dot").
larger_is_nearer <- function(metric) identical(metric, "dot")

# The nearest `k` of two sets of neighbours of the same rows (matrices of row
# numbers and distances, NA rows unfilled), ties by row number.
merge_neighbours <- function(a, b, k, larger_nearer) {
  as_matrix <- function(m, mode) {
    if (storage.mode(m) != mode) storage.mode(m) <- mode
    m
  }
  cpp_merge_neighbours(as_matrix(a$index, "integer"), as_matrix(a$distance, "double"),
                       as_matrix(b$index, "integer"), as_matrix(b$distance, "double"),
                       as.integer(k), larger_nearer)
}

# Neighbours with `width` columns: missing ones as NA rows at the farthest
# distance.
pad_neighbours <- function(found, width, larger_nearer) {
  missing <- width - ncol(found$index)
  if (missing <= 0L) return(found)
  n <- nrow(found$index)
  list(index = cbind(found$index, matrix(NA_integer_, n, missing)),
       distance = cbind(found$distance, matrix(if (larger_nearer) -Inf else Inf, n, missing)))
}

# Where the running neighbours of `n_rows` rows are kept: the big.matrix
# outputs (with a temporary file-backed matrix of distances when only
# `index_out` is given), or big.matrix objects in this process's memory
# whose values are the result. Returns the two matrices, functions to read
# and write a block of rows and to give back the pages of those written
# natively, the result, and a cleanup.
running_store <- function(n_rows, k, index_out, distance_out) {
  scratch <- NULL
  local <- is.null(index_out)
  if (local) {
    index_out <- bigmemory::big.matrix(n_rows, k, type = "integer", shared = FALSE)
    distance_out <- bigmemory::big.matrix(n_rows, k, type = "double", shared = FALSE)
  } else if (is.null(distance_out)) {
    scratch <- temporary_output(n_rows, k, "double", local = TRUE)
    distance_out <- scratch$bm
  }
  # The pages of the rows read and written go back once a block is merged.
  release <- function() {
    release_pages(index_out)
    release_pages(distance_out)
  }
  list(index_out = index_out, distance_out = distance_out,
       read = function(rows) list(index = index_out[rows, , drop = FALSE],
                                  distance = distance_out[rows, , drop = FALSE]),
       write = function(rows, found) {
         index_out[rows, ] <- found$index
         # Single-precision distance outputs are asked for: no warning of it.
         withr::with_options(list(bigmemory.typecast.warning = FALSE),
                             distance_out[rows, ] <- found$distance)
         release()
       },
       release = release,
       result = function() {
         if (local) list(index = index_out[, , drop = FALSE], distance = distance_out[, , drop = FALSE])
       },
       cleanup = function() if (!is.null(scratch)) unlink(scratch$files))
}

# Merges `found`, neighbours of the rows `rows` of a block numbered within
# the shard that `into` (see visit_shards()) visits, into their running
# neighbours; the shard visited first writes them, padded.
merge_into <- function(into, rows, found) {
  found$index <- found$index + as.integer(into$offset)
  found <- pad_neighbours(found, into$k, into$larger_nearer)
  if (!into$fresh) found <- merge_neighbours(into$store$read(rows), found, into$k, into$larger_nearer)
  into$store$write(rows, found)
}

# The fields of a search of search_rows() that merge its rows, the rows
# `rows` of a block, into their running neighbours in `into` natively (see
# RunningNeighbourWriter), with nothing but the found neighbours of a row
# held at a time.
merging_search <- function(search, into, rows) {
  search$index_out <- into$store$index_out
  search$distance_out <- into$store$distance_out
  search$running_k <- as.integer(into$k)
  search$fresh <- into$fresh
  search$neighbour_offset <- as.integer(into$offset)
  search$output_rows <- as.integer(rows)
  search
}

# Visits the shards of `sharded` one after another and merges, for every
# block of `block_rows` of the `n_rows` rows, what shard `s` holds of their
# neighbours into the running `k` nearest: `search_block(handle, s, rows,
# into)` returns the neighbours it found (numbered within the shard), or
# merges them itself into `into` (the running store, the shard's offset,
# and whether the shard is the first visited, which writes the rows fresh:
# see merge_into() and merging_search()) and returns NULL. `handles` holds
# loaded shards (a handle of the index in shards), or NULL to load each
# shard for its visit. `reporter` (see progress_reporter(), over `n_rows`
# times the shards) shows the rows done. Returns the R matrices, or NULL
# when the results went into the outputs.
visit_shards <- function(sharded, handles, n_rows, k, outputs, search_block, reporter = NULL,
                         block_rows = shard_block_rows) {
  larger_nearer <- larger_is_nearer(sharded$metric)
  store <- running_store(n_rows, k, outputs$index_out, outputs$distance_out)
  on.exit(store$cleanup(), add = TRUE)
  starts <- seq(1L, n_rows, by = block_rows)
  for (s in seq_len(sharded$n_shards)) {
    with_shard_named(sharded, s, {
      handle <- if (!is.null(handles)) handles[[s]] else local_shard_handle(sharded, s)
      into <- list(store = store, k = k, offset = sharded$shards$first_row[s] - 1L,
                   fresh = s == 1L, larger_nearer = larger_nearer)
      for (first in starts) {
        rows <- first:min(first + block_rows - 1L, n_rows)
        found <- search_block(handle, s, rows, into)
        if (!is.null(found)) merge_into(into, rows, found) else store$release()
        if (!is.null(reporter)) reporter$update("rows", (s - 1) * n_rows + max(rows))
      }
      if (is.null(handles)) annoy_close(handle)
    })
  }
  if (!is.null(reporter)) {
    reporter$finish(sprintf("%s rows in %d shards", format_count(n_rows), sharded$n_shards))
  }
  store$result()
}

# A handle of shard `s`, once its record is what the manifest lists; a shard
# replaced between the two is refused as shard_record() refuses it.
shard_handle <- function(sharded, s, prefault = FALSE) {
  record <- shard_record(sharded, s)
  tryCatch(open_handle(record, prefault, graph = TRUE), torvinex_error = function(e) {
    refuse_unlisted_shard(sharded, shard_label(sharded, s), ": ", conditionMessage(e))
  })
}

# A handle of shard `s` for one visit, closed when the caller exits should
# the visit fail.
local_shard_handle <- function(sharded, s, envir = parent.frame()) {
  handle <- shard_handle(sharded, s)
  withr::defer(annoy_close(handle), envir = envir)
  handle
}

# Query rows `rows` (contiguous) of `query`: a row-range view of a
# file-backed or shared big.matrix, else the rows themselves (of an
# in-memory big.matrix that is not shared, which bigmemory cannot view in
# part, as a matrix of doubles).
query_block <- function(query, rows) {
  if (methods::is(query, "big.matrix") && !is_unshared_big(query)) {
    return(bigmemory::sub.big.matrix(query, firstRow = rows[1L], lastRow = rows[length(rows)]))
  }
  query[rows, , drop = FALSE]
}

# annoy_search() on an index in shards (or a handle of one): see there.
search_shards <- function(index, query, k, search_k, subset, include_self, index_out,
                          distance_out, block_size, verbose, prefault, parallel, n_threads,
                          method, ef) {
  method <- check_choice(method, search_methods, "method")
  search_k <- check_count_or_default(search_k, "search_k")
  check_block_size(block_size)
  check_flag(verbose, "verbose")
  check_flag(prefault, "prefault")
  check_flag(parallel, "parallel")
  check_flag(include_self, "include_self")
  if (!is.null(n_threads)) check_n_threads(n_threads)
  if (is.null(query)) {
    return(search_shards_items(index, k, search_k, subset, include_self, index_out,
                               distance_out, method, ef, parallel, block_size, n_threads,
                               verbose))
  }
  if (!is.null(subset) || include_self) {
    abort("`subset` and `include_self` are only used when `query` is NULL")
  }
  handles <- if (inherits(index, "annoy_sharded_handle")) check_sharded_loaded(index)$handles
  sharded <- as_sharded(index)
  k <- check_k(k, sharded$n_ref, self_search = FALSE)
  query <- as_query(query, sharded$n_dim)
  if (is.null(index_out) && !is.null(distance_out)) {
    abort("`distance_out` can only be given together with `index_out`")
  }
  outputs <- as_outputs(index_out, distance_out, nrow(query), k)
  if (parallel && use_workers(TRUE)) {
    return(search_shards_on_workers(sharded, query, k, search_k, outputs, block_size, verbose,
                                    n_threads, method, ef))
  }
  reporter <- progress_reporter("Searching the shards", nrow(query) * sharded$n_shards, verbose)
  search_block <- function(handle, s, rows, into) {
    found <- annoy_search(handle, query_block(query, rows), k = min(k, sharded$shards$n_ref[s]),
                          search_k = search_k, block_size = block_size, n_threads = n_threads,
                          method = method, ef = ef)
    release_pages(query)
    found
  }
  result <- visit_shards(sharded, handles, nrow(query), k, outputs, search_block, reporter)
  if (is.null(result)) return(invisible(list(index = index_out, distance = distance_out)))
  result
}

# annoy_open() on an index in shards: a handle that keeps every shard loaded.
open_shards <- function(index, prefault) {
  sharded <- as_sharded(index)
  check_flag(prefault, "prefault")
  handles <- list()
  on.exit(if (length(handles) < sharded$n_shards) lapply(handles, annoy_close), add = TRUE)
  for (s in seq_len(sharded$n_shards)) {
    handles[[s]] <- with_shard_named(sharded, s, shard_handle(sharded, s, prefault))
  }
  attr(sharded, "by_path") <- NULL
  structure(list(index = sharded, handles = handles), class = "annoy_sharded_handle")
}

check_sharded_loaded <- function(handle) {
  if (!all(vapply(handle$handles, annoy_is_loaded, logical(1)))) {
    abort("the handle of the index in shards is closed or was restored from disk; open the ",
          "index again with annoy_open()")
  }
  handle
}

# annoy_verify() on an index in shards: every shard's bytes against its record
# and the manifest.
verify_shards <- function(index) {
  given <- as_sharded(index)
  if (!lists_same_shards(given)) refuse_changed_shards(given)
  sharded <- read_manifest(given$path)
  for (s in seq_len(sharded$n_shards)) {
    with_shard_named(sharded, s, verify_index(shard_record(sharded, s), again = TRUE))
  }
  invisible(index)
}

# annoy_delete() on an index in shards: the manifest, then the build folders
# of its shard folder with every shard in them, under the index's lock, with
# what writers that died left beside it. The manifest goes first, so that a
# search finds the index deleted rather than a shard missing.
delete_shards <- function(index) {
  path <- if (is.character(index)) unresolved_path(index) else as_sharded(index)$path
  check_deletable_kind(path)
  if (file.exists(path) && !is_manifest_file(path)) {
    abort("the index in shards ", path, " was replaced by a file that is not its manifest; ",
          "delete that by its path")
  }
  locked <- if (file.exists(lock_path(path))) lock_path(path)
  local_index_lock(path, exclusive = TRUE)
  listed <- if (is_manifest_file(path)) {
    tryCatch(read_manifest_fields(path)[1L, "build"], error = function(e) NULL)
  }
  removed <- c(settle_shards(path), remove_files(path[file.exists(path)]),
               remove_shard_builds(path, listed))
  invisible(c(removed, locked))
}

#' @rdname annoy-print
#' @export
format.annoy_sharded_index <- function(x, ...) {
  shards <- x$shards
  c(paste0("<annoy_sharded_index> ", x$path),
    sprintf("  metric: %s, rows: %d, dimension: %d, shards: %d", x$metric, x$n_ref, x$n_dim,
            x$n_shards),
    sprintf("  trees per shard: %s, seed: %d, search graphs: %s, files: %s",
            if (identical(x$n_trees, -1L)) "chosen by Annoy" else x$n_trees, x$seed,
            if (x$graph) "yes" else "no", format_bytes(sum(shards$file_size))),
    sprintf("  shard %d: rows %s-%s, %s", seq_len(nrow(shards)),
            format(shards$first_row, scientific = FALSE),
            format(shards$first_row + shards$n_ref - 1, scientific = FALSE),
            basename(shards$file)),
    sprintf("  built %s with torvinex %s, in %s", x$created, x$torvinex_version,
            file.path(shards_dir(x$path), x$build)))
}

#' @rdname annoy-print
#' @export
print.annoy_sharded_index <- function(x, ...) print_formatted(x, ...)

#' @rdname annoy-print
#' @export
format.annoy_sharded_handle <- function(x, ...) {
  loaded <- vapply(x$handles, annoy_is_loaded, logical(1))
  c(paste0("<annoy_sharded_handle> ", x$index$path),
    sprintf("  metric: %s, rows: %d, dimension: %d, shards: %d", x$index$metric, x$index$n_ref,
            x$index$n_dim, x$index$n_shards),
    paste0("  ", if (all(loaded)) "every shard loaded" else
      "not loaded (open it again with annoy_open())"))
}

#' @rdname annoy-print
#' @export
print.annoy_sharded_handle <- function(x, ...) print_formatted(x, ...)
