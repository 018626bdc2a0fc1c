# Neighbours of every row of an index in shards, and its recall. The rows of
# each shard are searched in every shard: by their items in their own shard
# (the row itself left out), as query rows in the others, read from the data
# or from the shards' own items; the shards are visited one after another and
# the neighbours merged into each row's running k nearest, as searches of
# query rows are.

# A function of row numbers giving those rows of `x` as a double matrix, the
# pages read given back (see released_rows()).
data_row_reader <- function(x) {
  function(rows) {
    if (!is.matrix(x)) return(released_rows(x, rows))
    values <- x[rows, , drop = FALSE]
    storage.mode(values) <- "double"
    values
  }
}

# A function of row numbers of the index in shards `sharded` giving those rows
# as its shards' items hold them, in single precision. A shard is opened for
# the read, without its graph, and closed after it, so that no more of it
# stays in memory than the rows read; the loaded shards `handles` (NULL for
# none) are read in place.
shard_item_reader <- function(sharded, handles = NULL) {
  firsts <- sharded$shards$first_row
  function(rows) {
    values <- matrix(0, length(rows), sharded$n_dim)
    in_shard <- findInterval(rows, firsts)
    for (s in unique(in_shard)) {
      take <- in_shard == s
      values[take, ] <- shard_items(sharded, s, rows[take] - firsts[s] + 1, handles)
    }
    values
  }
}

# Items `rows` (shard-local row numbers) of shard `s`, read as shard_item_reader() reads them.
shard_items <- function(sharded, s, rows, handles) {
  with_shard_named(sharded, s, {
    handle <- if (!is.null(handles)) handles[[s]] else {
      opened <- open_handle(shard_record(sharded, s), FALSE, graph = FALSE)
      on.exit(annoy_close(opened), add = TRUE)
      opened
    }
    native_call(cpp_annoy_items(handle$pointer, as.integer(rows)))
  })
}

# The k-NN lists that the shards' graph builds of annoy_knn() across shards
# give besides their graphs (see build_shards()): every row's `k` nearest in
# its own shard, numbered within it, in file-backed big.matrix outputs of
# `n_ref` rows in the folder `dir`, so that those rows are not searched again
# in their own shard. The graphs' forest searches take `search_k`, as the
# searches of the other shards do. Returns list(index_out, distance_out,
# search_k, files).
own_lists_store <- function(n_ref, k, dir, search_k) {
  index <- scratch_matrix(n_ref, k, "integer", dir)
  distance <- scratch_matrix(n_ref, k, "double", dir)
  list(index_out = index$bm, distance_out = distance$bm, search_k = search_k,
       files = c(index$files, distance$files))
}

# Whether the graph of a shard of `n_ref` rows gives lists of `k` neighbours:
# its k-NN graph holds the nearest min(15, n_ref - 1) of each row (see
# write_search_graph()).
shard_gives_lists <- function(k, n_ref) {
  k <= min(default_of("k", "annoy_add_graph"), n_ref - 1L)
}

# The lists `own_lists` of rows `rows` (row numbers of the index in shards,
# all in one shard), their neighbours numbered within that shard.
read_own_lists <- function(own_lists, rows) {
  found <- list(index = own_lists$index_out[rows, , drop = FALSE],
                distance = own_lists$distance_out[rows, , drop = FALSE])
  release_pages(own_lists$index_out)
  release_pages(own_lists$distance_out)
  found
}

# The `k` nearest other rows of rows `targets` (all rows when NULL) of the
# index in shards `sharded`, whose rows `read_rows()` gives (see
# data_row_reader() and shard_item_reader()); `handles` as in
# visit_shards(). Searches of the shards use `method` (see search_data_rows()).
# The rows of a shard whose graph gave `own_lists` (see own_lists_store();
# NULL for none) take their neighbours in it from there. The rows are
# searched `block_rows` at a time.
knn_shards <- function(sharded, handles, read_rows, k, targets, search_k, method, ef, outputs,
                       block_size, n_threads, verbose, own_lists = NULL,
                       block_rows = shard_knn_block_rows) {
  n_rows <- if (is.null(targets)) sharded$n_ref else length(targets)
  search_block <- function(handle, s, rows, into) {
    wanted <- if (is.null(targets)) rows else targets[rows]
    first <- sharded$shards$first_row[s]
    size <- sharded$shards$n_ref[s]
    inside <- wanted >= first & wanted < first + size
    if (any(inside)) {
      own <- if (!is.null(own_lists) && shard_gives_lists(k, size)) {
        read_own_lists(own_lists, wanted[inside])
      } else {
        search_data_rows(handle, NULL, wanted[inside] - first + 1L, min(k, size - 1L), search_k,
                         method, ef, block_size, n_threads)
      }
      merge_into(into, rows[inside], own)
    }
    if (any(!inside)) {
      search_data_rows(handle, read_rows(wanted[!inside]), NULL, min(k, size), search_k, method,
                       ef, block_size, n_threads, into, rows[!inside])
    }
    # The block's rows and lists are garbage now: give them back before the
    # next block reads its own.
    release_heap()
    NULL
  }
  reporter <- progress_reporter("Neighbours across the shards", n_rows * sharded$n_shards,
                                verbose)
  visit_shards(sharded, handles, n_rows, k, outputs, search_block, reporter, block_rows)
}

# The `k` nearest items of the loaded shard `handle` to rows of the indexed
# data: rows `query`, or with a NULL `query` its own items `subset`, as
# annoy_search() finds them by `method` (under "auto" the graph, where there
# is one, for items too). A walk of the graph takes an even share of its
# seeds from the leaf of each tree and no more: rows of the data lie where
# the graph's edges lead, so they need no floor of the forest's own
# candidates, which costs a third of a walk (see graph_walk.h). Returns the
# neighbours as R matrices, or with `into` (see visit_shards()) merges them
# into the running neighbours of the block's rows `rows` and returns NULL.
search_data_rows <- function(handle, query, subset, k, search_k, method, ef, block_size,
                             n_threads, into = NULL, rows = NULL) {
  use_graph <- walks_search_graph(method, handle$index, handle)
  search <- list(query = query, subset = if (!is.null(subset)) as.integer(subset), k = k,
                 search_k = check_count_or_default(search_k, "search_k"), include_self = FALSE,
                 block_size = block_size %||% block_rows$search,
                 n_threads = check_n_threads(n_threads),
                 walk_seeds = if (use_graph) "tree_shares")
  search <- with_walk_settings(search, use_graph, ef)
  if (!is.null(into)) search <- merging_search(search, into, rows)
  n_rows <- if (is.null(query)) length(subset) else nrow(query)
  found <- search_rows(handle$pointer, search, 0L, n_rows, 0L)
  if (is.null(into)) found[c("index", "distance")]
}

# annoy_knn() with `shards` or `max_memory`: builds an index in shards of `x`
# in a temporary folder, finds every row's neighbours across the shards and
# removes the index again.
knn_in_shards <- function(x, k, metric, n_trees, search_k, seed, index_out, distance_out,
                          block_size, verbose, parallel, n_threads, include_self, tmpdir, refine,
                          subset, shards, max_memory) {
  if (!is.null(refine) && !isFALSE(refine)) {
    abort("`refine` is not available across shards: each row's neighbours come from every ",
          "shard's search graph instead; leave `refine` NULL or FALSE")
  }
  check_count(k, "k")
  check_flag(include_self, "include_self")
  dir <- check_tmpdir(tmpdir)
  x <- as_rows(x, "x")
  if (nrow(x) < 2L) {
    abort("`x` must have at least two rows to find neighbours among them (it has ", nrow(x), ")")
  }
  k <- check_k(k, nrow(x), self_search = TRUE, include_self = include_self)
  subset <- check_subset(subset, nrow(x))
  n_rows <- if (is.null(subset)) nrow(x) else length(subset)
  outputs <- as_outputs(index_out, distance_out, n_rows, k)
  # Within a budget, the blocks of the searches and the neighbours returned
  # in memory take their part of it and the shards are built within the rest;
  # the running neighbours are kept in scratch files, whose pages are given
  # back after each block, and read into the result at the end.
  budget <- if (!is.null(max_memory)) check_max_memory(max_memory)
  block_rows <- shard_knn_block_rows
  scratch <- NULL
  if (!is.null(budget)) {
    in_memory <- is.null(outputs$index_out)
    max_memory <- max(knn_build_budget(budget, n_rows, k, in_memory), 1024^2)
    block_rows <- knn_block_rows(budget, ncol(x), row_bytes_of(x), k)
    if (in_memory && !include_self) {
      scratch <- list(index = scratch_matrix(n_rows, k, "integer", dir),
                      distance = scratch_matrix(n_rows, k, "double", dir))
      on.exit(unlink(c(scratch$index$files, scratch$distance$files)), add = TRUE)
      outputs <- list(index_out = scratch$index$bm, distance_out = scratch$distance$bm)
    }
  }
  path <- tempfile("knn-", tmpdir = dir, fileext = ".ann")
  on.exit(if (file.exists(path)) delete_shards(path) else unlink(shards_dir(path), TRUE),
          add = TRUE)
  check_flag(parallel, "parallel")
  on_workers <- parallel && use_workers(TRUE)
  if (!is.null(budget) && on_workers) {
    block_rows <- knn_worker_block_rows(budget, ncol(x), k, future::nbrOfWorkers())
  }
  if (!is.null(budget) && !on_workers) n_threads <- budget_threads(n_threads, budget)
  # Shards built here, one after another, give each row's neighbours in its
  # own shard from their graphs' builds, which refine them anyway.
  others <- k - include_self
  own_lists <- if (!on_workers && has_search_graph_metric(metric) && others >= 1L &&
                   shard_gives_lists(others, Inf)) {
    own_lists_store(nrow(x), others, dir, check_count_or_default(search_k, "search_k"))
  }
  on.exit(unlink(own_lists$files), add = TRUE)
  sharded <- build_shards(x, path, metric, n_trees, seed, block_size, verbose, n_threads, NULL,
                          shards, max_memory, parallel, own_lists)
  if (on_workers) on.exit(forget_shards_on_workers(path), add = TRUE)
  found <- shard_neighbours(sharded, NULL, data_row_reader(x), k, subset, include_self, outputs,
                            search_k, NULL, "auto", on_workers, block_size, n_threads, verbose,
                            own_lists, block_rows, keep_loaded = is.null(budget))
  if (is.null(scratch)) return(found)
  release_heap()
  list(index = released_matrix(outputs$index_out, block_rows),
       distance = released_matrix(outputs$distance_out, block_rows))
}

# The kNN of an index in shards of its own items, annoy_search() with no
# `query`: as annoy_knn() finds it across shards, with the rows read from
# the shards.
search_shards_items <- function(index, k, search_k, subset, include_self, index_out,
                                distance_out, method, ef, parallel, block_size, n_threads,
                                verbose) {
  handles <- if (inherits(index, "annoy_sharded_handle")) check_sharded_loaded(index)$handles
  sharded <- as_sharded(index)
  if (sharded$n_ref < 2L) {
    abort("the index has one row, which has no other rows to be neighbours of")
  }
  k <- check_k(k, sharded$n_ref, self_search = TRUE, include_self = include_self)
  subset <- check_subset(subset, sharded$n_ref)
  n_rows <- if (is.null(subset)) sharded$n_ref else length(subset)
  if (is.null(index_out) && !is.null(distance_out)) {
    abort("`distance_out` can only be given together with `index_out`")
  }
  outputs <- as_outputs(index_out, distance_out, n_rows, k)
  on_workers <- parallel && use_workers(TRUE)
  shard_neighbours(sharded, handles, shard_item_reader(sharded, handles), k, subset,
                   include_self, outputs, search_k, ef, method, on_workers, block_size,
                   n_threads, verbose)
}

# The `k` nearest rows (the row itself first with `include_self`, else left
# out) of rows `subset` (NULL for all) of the index in shards `sharded`, its
# rows given by `read_rows()`, into `outputs` or R matrices; `handles` as in
# visit_shards(). A NULL `ef` takes the default of a kNN across shards; the
# searches here take `block_rows` rows at a time, and workers keep their
# shards loaded between blocks unless `keep_loaded` is FALSE.
shard_neighbours <- function(sharded, handles, read_rows, k, subset, include_self, outputs,
                             search_k, ef, method, on_workers, block_size, n_threads, verbose,
                             own_lists = NULL, block_rows = shard_knn_block_rows,
                             keep_loaded = TRUE) {
  others <- k - include_self
  own <- outputs
  if (include_self) own <- list(index_out = NULL, distance_out = NULL)
  if (is.null(ef)) ef <- max(others + 1L, shard_knn_ef_floor)
  rows <- if (is.null(subset)) seq_len(sharded$n_ref) else subset
  found <- if (on_workers) {
    search_shards_on_workers(sharded, read_rows, others, search_k, own, block_size, verbose,
                             n_threads, method, ef, self_rows = rows, keep_loaded = keep_loaded,
                             block_rows = if (keep_loaded) shard_block_rows else block_rows)
  } else {
    knn_shards(sharded, handles, read_rows, others, subset, search_k, method, ef, own,
               block_size, n_threads, verbose, own_lists, block_rows)
  }
  done <- list(index = outputs$index_out, distance = outputs$distance_out)
  if (!include_self) {
    if (is.null(found)) return(invisible(done))
    return(found)
  }
  with_self_first(sharded, rows, read_rows, found, outputs)
}

# annoy_recall() on an index in shards (or a handle of one), its settings
# checked: see there.
recall_shards <- function(index, x, query, k, n_sample, search_k, block_size, n_threads, method,
                          ef) {
  handles <- if (inherits(index, "annoy_sharded_handle")) check_sharded_loaded(index)$handles
  sharded <- as_sharded(index)
  self_search <- is.null(query)
  k <- check_k(k, sharded$n_ref, self_search)
  sample <- recall_sample(x, query, sharded, n_sample)
  rows <- sample$rows
  none <- list(index_out = NULL, distance_out = NULL)
  method <- recall_method(method, ef, sharded, self_search)
  use_graph <- method == "graph" || (method == "auto" && sharded$graph && !self_search)
  search_method <- if (use_graph) "graph" else "forest"
  started <- Sys.time()
  found <- if (self_search) {
    knn_shards(sharded, handles, data_row_reader(sample$reference), k, rows, search_k,
               search_method, ef, none, 64L, n_threads, FALSE)$index
  } else {
    search_block <- function(handle, s, block, into) {
      annoy_search(handle, sample$queries[block, , drop = FALSE],
                   k = min(k, sharded$shards$n_ref[s]),
                   search_k = search_k, n_threads = n_threads, method = search_method, ef = ef)
    }
    visit_shards(sharded, handles, length(rows), k, none, search_block)$index
  }
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  exact <- exact_knn(sample$reference, sample$queries, k, sharded$metric,
                     if (self_search) rows, min(block_size, nrow(sample$reference)))
  recall_figures(found, exact, rows, seconds, k, search_k, n_threads,
                 if (use_graph) check_ef(ef, k) else NA_integer_, self_search)
}
