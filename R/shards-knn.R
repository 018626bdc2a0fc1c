# Neighbours of every row of an index in shards, and its recall. The rows of
# each shard are searched in every shard: by their items in their own shard
# (the row itself left out), as query rows read from the data in the others;
# the shards are visited one after another and the neighbours merged into
# each row's running k nearest, as searches of query rows are.

# The `k` nearest other rows of rows `targets` of `x` (all rows when NULL)
# in the index in shards `sharded` built over `x`; `handles` as in
# visit_shards(). Searches of the shards use `method` (the graph, where the
# shards have one, for query and item rows alike under "auto").
knn_shards <- function(sharded, handles, x, k, targets, search_k, method, ef, outputs,
                       block_size, n_threads, verbose) {
  n_rows <- if (is.null(targets)) sharded$n_ref else length(targets)
  item_method <- if (method == "auto" && sharded$graph) "graph" else method
  larger_nearer <- larger_is_nearer(sharded$metric)
  search_block <- function(handle, s, rows) {
    wanted <- if (is.null(targets)) rows else targets[rows]
    first <- sharded$shards$first_row[s]
    size <- sharded$shards$n_ref[s]
    inside <- wanted >= first & wanted < first + size
    width <- min(k, size)
    found <- list(index = matrix(NA_integer_, length(rows), width),
                  distance = matrix(if (larger_nearer) -Inf else Inf, length(rows), width))
    if (any(inside)) {
      own <- annoy_search(handle, k = min(k, size - 1L), search_k = search_k,
                          subset = wanted[inside] - first + 1L, block_size = block_size,
                          n_threads = n_threads, method = item_method, ef = ef)
      own <- pad_neighbours(own, width, larger_nearer)
      found$index[inside, ] <- own$index
      found$distance[inside, ] <- own$distance
    }
    if (any(!inside)) {
      queries <- x[wanted[!inside], , drop = FALSE]
      release_pages(x)
      storage.mode(queries) <- "double"
      other <- annoy_search(handle, queries, k = width, search_k = search_k,
                            block_size = block_size, n_threads = n_threads, method = method,
                            ef = ef)
      found$index[!inside, ] <- other$index
      found$distance[!inside, ] <- other$distance
    }
    found
  }
  reporter <- progress_reporter("Neighbours across the shards", n_rows * sharded$n_shards,
                                verbose)
  visit_shards(sharded, handles, n_rows, k, outputs, search_block, reporter)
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
  outputs <- list(index_out = as_output(index_out, "index_out", "integer", n_rows, k),
                  distance_out = as_output(distance_out, "distance_out", c("double", "float"),
                                           n_rows, k))
  path <- tempfile("knn-", tmpdir = dir, fileext = ".ann")
  on.exit(if (file.exists(path)) delete_shards(path) else unlink(shards_dir(path), TRUE),
          add = TRUE)
  local_progress_label("build", "Building the shards")
  sharded <- annoy_build(x, path, metric = metric, n_trees = n_trees, seed = seed,
                         block_size = block_size, verbose = verbose, n_threads = n_threads,
                         shards = shards, max_memory = max_memory, parallel = parallel)
  others <- k - include_self
  own <- outputs
  if (include_self) own <- list(index_out = NULL, distance_out = NULL)
  ef <- max(others + 1L, shard_knn_ef_floor)
  on_workers <- parallel && use_workers(TRUE)
  if (on_workers) on.exit(forget_shards_on_workers(path), add = TRUE)
  found <- if (on_workers) {
    rows <- if (is.null(subset)) seq_len(nrow(x)) else subset
    search_shards_on_workers(sharded, x, others, search_k, own, block_size, verbose,
                             n_threads, "auto", ef, self_rows = rows)
  } else {
    knn_shards(sharded, NULL, x, others, subset, search_k, "auto", ef, own, block_size,
               n_threads, verbose)
  }
  if (!include_self) {
    if (is.null(found)) return(invisible(list(index = index_out, distance = distance_out)))
    return(found)
  }
  rows <- if (is.null(subset)) seq_len(nrow(x)) else subset
  self <- if (larger_is_nearer(metric)) rowSums(x[rows, , drop = FALSE]^2) else 0
  found <- with_uwot_names(list(index = cbind(rows, found$index, deparse.level = 0),
                                distance = cbind(self, found$distance, deparse.level = 0)),
                           TRUE)
  if (is.null(index_out)) return(found)
  outputs$index_out[, ] <- found$index
  if (!is.null(outputs$distance_out)) outputs$distance_out[, ] <- found$distance
  invisible(list(index = index_out, distance = distance_out))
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
    knn_shards(sharded, handles, sample$reference, k, rows, search_k, search_method, ef, none,
               64L, n_threads, FALSE)$index
  } else {
    search_block <- function(handle, s, block) {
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
