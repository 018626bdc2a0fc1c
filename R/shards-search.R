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
# times the shards) shows the rows done. Only the shards `shards` are
# visited. Returns the R matrices, or NULL when the results went into the
# outputs.
visit_shards <- function(sharded, handles, n_rows, k, outputs, search_block, reporter = NULL,
                         block_rows = shard_block_rows, shards = seq_len(sharded$n_shards)) {
  larger_nearer <- larger_is_nearer(sharded$metric)
  store <- running_store(n_rows, k, outputs$index_out, outputs$distance_out)
  on.exit(store$cleanup(), add = TRUE)
  visit <- function(handle, s, rows) {
    into <- list(store = store, k = k, offset = sharded$shards$first_row[s] - 1L,
                 fresh = s == shards[1L], larger_nearer = larger_nearer)
    found <- search_block(handle, s, rows, into)
    if (!is.null(found)) merge_into(into, rows, found) else store$release()
  }
  each_shard_block(sharded, handles, shards, n_rows, block_rows, reporter, visit)
  store$result()
}

# Calls `visit(handle, s, rows)` for each of the shards `shards` of
# `sharded` in turn, loaded as `handle` (from `handles`, or opened for the
# visit when NULL), and each block `rows` of `block_rows` of the `n_rows`
# rows searched; `reporter` as in visit_shards().
each_shard_block <- function(sharded, handles, shards, n_rows, block_rows, reporter, visit) {
  starts <- seq(1L, n_rows, by = block_rows)
  for (i in seq_along(shards)) {
    s <- shards[i]
    with_shard_named(sharded, s, {
      handle <- if (!is.null(handles)) handles[[s]] else local_shard_handle(sharded, s)
      for (first in starts) {
        rows <- first:min(first + block_rows - 1L, n_rows)
        visit(handle, s, rows)
        if (!is.null(reporter)) reporter$update("rows", (i - 1) * n_rows + max(rows))
      }
      if (is.null(handles)) annoy_close(handle)
    })
  }
  if (!is.null(reporter)) {
    reporter$finish(sprintf("%s rows in %d shards", format_count(n_rows), sharded$n_shards))
  }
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
                          method, ef, radius = NULL, max_neighbours = NULL, eligible = NULL) {
  method <- check_choice(method, c(search_methods, "exact"), "method")
  search_k <- check_count_or_default(search_k, "search_k")
  check_block_size(block_size)
  check_flag(verbose, "verbose")
  check_flag(prefault, "prefault")
  check_flag(parallel, "parallel")
  check_flag(include_self, "include_self")
  if (!is.null(n_threads)) check_n_threads(n_threads)
  if (method == "exact" || !is.null(radius) || !is.null(eligible)) {
    return(search_shards_stepwise(index, query, k, search_k, subset, include_self, index_out,
                                  distance_out, block_size, verbose, parallel, n_threads,
                                  method, ef, radius, max_neighbours, eligible))
  }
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

# The exact, radius and eligible-row searches of annoy_search() on an index
# in shards (or a handle of one), its settings checked as far as
# search_shards() checks them: each shard visited once, its part of every
# block of rows found by shard_step() and merged, neighbours by distance
# with ties to the lower row, radius lists sorted so. Shards without an
# eligible row are not visited.
search_shards_stepwise <- function(index, query, k, search_k, subset, include_self, index_out,
                                   distance_out, block_size, verbose, parallel, n_threads,
                                   method, ef, radius, max_neighbours, eligible) {
  if (parallel) {
    abort("`parallel = TRUE` spreads forest and graph searches of an index in shards over ",
          "workers, not exact, radius or eligible-row searches: leave `parallel` FALSE (the ",
          "threads of `n_threads` share them out)")
  }
  handles <- if (inherits(index, "annoy_sharded_handle")) check_sharded_loaded(index)$handles
  sharded <- as_sharded(index)
  self_search <- is.null(query)
  if (!self_search && (!is.null(subset) || include_self)) {
    abort("`subset` and `include_self` are only used when `query` is NULL")
  }
  subset <- check_subset(subset, sharded$n_ref)
  if (!self_search) query <- as_query(query, sharded$n_dim)
  eligible <- check_eligible(eligible, sharded$n_ref)
  if (!is.null(eligible)) {
    method <- eligible_method(method, eligible, sharded, ef, k, radius, include_self)
  }
  plan <- list(query = query, subset = subset, self_search = self_search, eligible = eligible,
               search_k = search_k, n_threads = check_n_threads(n_threads),
               read_rows = if (self_search) shard_item_reader(sharded, handles))
  n_rows <- if (!self_search) nrow(query) else if (is.null(subset)) sharded$n_ref else {
    length(subset)
  }
  shards <- if (is.null(eligible)) seq_len(sharded$n_shards) else {
    sort(unique(findInterval(eligible, sharded$shards$first_row)))
  }
  if (!is.null(radius)) {
    if (!is.null(index_out) || !is.null(distance_out) || include_self) {
      abort("a radius search returns lists in this R process, each row left out of its own: ",
            "it takes neither `index_out`, `distance_out` nor `include_self = TRUE`")
    }
    max_neighbours <- check_radius_search(radius, sharded$metric, method, max_neighbours)
    plan$exact <- method == "exact" || (method == "auto" && !isTRUE(sharded$graph))
    # A shard returns one row more than the cap, so that the merged lists
    # tell the rows that the cap cuts.
    plan <- c(plan, list(radius = radius, shard_cap = (max_neighbours %||% -1L) + 1L, k = 1L,
                         ef = ef,
                         block_size = block_size %||% stepwise_block_size(plan$exact)))
    return(search_shards_within(sharded, handles, plan, n_rows, shards, max_neighbours,
                                verbose))
  }
  k <- check_eligible_k(check_k(k, sharded$n_ref, self_search, include_self), eligible,
                        self_search)
  if (is.null(index_out) && !is.null(distance_out)) {
    abort("`distance_out` can only be given together with `index_out`")
  }
  outputs <- as_outputs(index_out, distance_out, n_rows, k)
  plan$exact <- method == "exact"
  if (!plan$exact) plan$ef <- check_ef(ef, k)
  plan$k <- k - include_self
  plan$block_size <- block_size %||% stepwise_block_size(plan$exact)
  reporter <- progress_reporter("Searching the shards", n_rows * length(shards), verbose)
  found <- visit_shards(sharded, handles, n_rows, plan$k,
                        if (include_self) list() else outputs,
                        function(handle, s, rows, into) shard_step(handle, s, sharded, plan, rows),
                        reporter, shards = shards)
  if (include_self) {
    rows <- if (is.null(plan$subset)) seq_len(sharded$n_ref) else plan$subset
    return(with_self_first(sharded, rows, plan$read_rows, found, outputs))
  }
  if (is.null(found)) return(invisible(list(index = index_out, distance = distance_out)))
  found
}

# Rows a thread takes at a time in a shard's search: as in an index of one
# file.
stepwise_block_size <- function(exact) {
  if (exact) block_rows$exact_search else block_rows$search
}

# The radius search of search_shards_stepwise() of `n_rows` rows by `plan`
# over the shards `shards`: each shard's lists, numbered from its first row,
# joined, then each row's sorted and cut to `max_neighbours` (with the
# warning of one-file searches).
search_shards_within <- function(sharded, handles, plan, n_rows, shards, max_neighbours,
                                 verbose) {
  parts <- list()
  reporter <- progress_reporter("Searching the shards", n_rows * length(shards), verbose)
  each_shard_block(sharded, handles, shards, n_rows, shard_block_rows, reporter,
                   function(handle, s, rows) {
    part <- shard_step(handle, s, sharded, plan, rows)
    offset <- as.integer(sharded$shards$first_row[s] - 1L)
    parts[[length(parts) + 1L]] <<- list(row = rep.int(rows, lengths(part$index)),
                                         index = unlist(part$index, use.names = FALSE) + offset,
                                         distance = unlist(part$distance, use.names = FALSE))
  })
  joined <- function(field, empty) c(empty, unlist(lapply(parts, `[[`, field), use.names = FALSE))
  merged <- merge_within(joined("row", integer(0)), joined("index", integer(0)),
                         joined("distance", numeric(0)), n_rows, max_neighbours)
  warn_capped(merged$capped, n_rows, max_neighbours)
  merged[c("index", "distance")]
}

# The neighbours `found` of rows `rows` of the index in shards `sharded`
# (a self-search, each row left out) with each row itself put first, at its
# distance to itself (from its values, given by `read_rows()`, for "dot"),
# into `outputs` or as R matrices.
with_self_first <- function(sharded, rows, read_rows, found, outputs) {
  self <- if (larger_is_nearer(sharded$metric)) rowSums(read_rows(rows)^2) else 0
  found <- with_uwot_names(list(index = cbind(rows, found$index, deparse.level = 0),
                                distance = cbind(self, found$distance, deparse.level = 0)),
                           TRUE)
  if (is.null(outputs$index_out)) return(found)
  outputs$index_out[, ] <- found$index
  if (!is.null(outputs$distance_out)) outputs$distance_out[, ] <- found$distance
  invisible(list(index = outputs$index_out, distance = outputs$distance_out))
}

# What shard `s` of `sharded`, loaded as `handle`, holds for the block `rows`
# of the rows a search `plan` asks of (see search_shards_stepwise()): of
# their `plan$k` nearest, as matrices padded with NA rows, or of the rows
# within `plan$radius`, as lists; numbered within the shard. In a
# self-search, a row of the shard that may answer is searched by its item,
# itself left out, and any other as a query row of its item's values.
shard_step <- function(handle, s, sharded, plan, rows) {
  first <- sharded$shards$first_row[s]
  size <- sharded$shards$n_ref[s]
  eligible <- plan$eligible
  if (!is.null(eligible)) {
    eligible <- eligible[eligible >= first & eligible < first + size] - first + 1L
  }
  n_candidates <- if (is.null(eligible)) size else length(eligible)
  if (!plan$exact) walks_search_graph("graph", handle$index, handle)
  if (!plan$self_search) {
    found <- shard_part(handle, plan, query_block(plan$query, rows), NULL, eligible, n_candidates)
    release_pages(plan$query)
    return(found)
  }
  wanted <- if (is.null(plan$subset)) rows else plan$subset[rows]
  local <- wanted - first + 1L
  by_item <- local >= 1L & local <= size
  if (!is.null(eligible)) by_item[by_item] <- local[by_item] %in% eligible
  found <- shard_part(handle, plan, NULL, local[by_item], eligible, n_candidates - 1L)
  if (all(by_item)) return(found)
  by_row <- shard_part(handle, plan, plan$read_rows(wanted[!by_item]), NULL, eligible,
                       n_candidates)
  if (!is.null(plan$radius)) {
    joined <- list(index = vector("list", length(rows)), distance = vector("list", length(rows)))
  } else {
    joined <- list(index = matrix(NA_integer_, length(rows), plan$k),
                   distance = matrix(NA_real_, length(rows), plan$k))
  }
  for (part in c("index", "distance")) {
    if (is.list(joined[[part]])) {
      joined[[part]][by_item] <- found[[part]]
      joined[[part]][!by_item] <- by_row[[part]]
    } else {
      joined[[part]][by_item, ] <- found[[part]]
      joined[[part]][!by_item, ] <- by_row[[part]]
    }
  }
  joined
}

# The search of shard_step() of the `query` rows (NULL: the shard's items
# `subset`, each left out of its own) among the shard's `eligible` rows
# (NULL: all) of `n_candidates` rows it may answer with, through `handle`.
shard_part <- function(handle, plan, query, subset, eligible, n_candidates) {
  n <- if (is.null(query)) length(subset) else nrow(query)
  larger_nearer <- larger_is_nearer(handle$index$metric)
  k <- if (!is.null(plan$radius)) 1L else min(plan$k, n_candidates)
  found <- if (n > 0L && n_candidates > 0L) {
    search <- list(query = query, subset = subset, k = k, search_k = plan$search_k,
                   include_self = FALSE, exact = plan$exact, radius = plan$radius,
                   max_neighbours = plan$shard_cap, eligible = eligible,
                   block_size = plan$block_size, n_threads = plan$n_threads)
    search <- with_walk_settings(search, !plan$exact, plan$ef)
    search_rows(handle$pointer, search, 0L, n, 0L)[c("index", "distance")]
  } else if (!is.null(plan$radius)) {
    list(index = rep(list(integer(0)), n), distance = rep(list(numeric(0)), n))
  } else {
    list(index = matrix(integer(0), n, 0L), distance = matrix(numeric(0), n, 0L))
  }
  if (!is.null(plan$radius)) return(found)
  pad_neighbours(found, plan$k, larger_nearer)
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
