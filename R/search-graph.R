# The search graph kept beside an index file (`<path>.graph`): how it is
# built from the forest's refined k-NN graph, attached to handles, and chosen
# by searches.

search_graph_path <- function(path) paste0(path, ".graph")

search_methods <- c("auto", "graph", "forest")

# Whether an index of `metric` can have a search graph: every metric but the
# inner product, under which the occlusion rule does not hold.
has_search_graph_metric <- function(metric) !identical(metric, "dot")

no_dot_search_graph <- paste("an index of the \"dot\" metric has no search graph: the inner product is",
                      "not a distance, so the rule that prunes the graph does not hold; search",
                      "its forest (method = \"forest\")")

#' Add a search graph to an index
#'
#' Builds a navigable graph over the indexed rows and writes it beside the
#' index file, as `paste0(path, ".graph")`; searches of query rows then walk
#' it (see `method` in [annoy_search()]), which reaches a given recall with
#' far fewer distance computations than the forest alone. [annoy_build()]
#' adds one by default (`graph = TRUE`).
#'
#' The graph starts from the forest's `k` nearest neighbours of every row
#' (a self-search with `search_k`), refined as [annoy_refine()] refines a
#' graph (with `rho = 1`, which needs less memory than its default and
#' gives as good a search graph). Each row's
#' neighbours and the rows that list it are then pruned by the occlusion
#' rule of graph indexes: a candidate is dropped when a neighbour already
#' kept is nearer to it than the row is, so long edges survive only where no
#' shorter path covers them; the pruned lists are completed with their
#' reverse edges, and no row keeps more than `degree`. The result is the
#' same for every `n_threads`.
#'
#' The index file itself is not changed (it stays byte for byte the file of
#' the forest, loadable by RcppAnnoy); its record notes that a graph exists,
#' and the graph file names the fingerprint of the index file it belongs to,
#' so a graph left from another index is refused. The file holds a 64-byte
#' header, 8 bytes of offset per row and 4 bytes per edge: at most
#' `8 + 4 * degree` bytes per row (136 for the default degree), usually
#' less in practice (rows keep fewer neighbours than `degree` once pruned).
#' Building it holds, besides the index's mapped file, the k-NN graph of
#' every row, refined in place (`9 * k` bytes per row; it never passes
#' through R), with the refinement's candidates (`8 * k + 16`): a peak of
#' `17 * k + 16` bytes per row, 271 with the defaults (about 270 MB for a
#' million rows). Pruning then holds less: `8 * k + 8` bytes per row and 4
#' per edge kept.
#'
#' The `"dot"` metric has no graph: the inner product is not a distance, and
#' the occlusion rule does not hold for it; its searches use the forest.

#'
#' @param index An index object from [annoy_build()] or [annoy_index()], or
#'   the path of an index file.
#' @param degree The most neighbours a row keeps in the graph.
#' @param k Neighbours per row of the k-NN graph the search graph is pruned
#'   from (at most the number of rows less one).
#' @param search_k The forest's effort for that k-NN graph, as in
#'   [annoy_search()]; -1 takes Annoy's default.
#' @param ... Not used: the arguments after `max_rounds` are given by name.
#' @param max_rounds,delta,rho The refinement of the k-NN graph, as in
#'   [annoy_refine()]: its most rounds, the share of changed entries below
#'   which it stops, and the candidates per row and round as a multiple of
#'   `k`. `rho` is 1 here, not 1.5 as in [annoy_refine()]: measured on
#'   clustered rows and on Fashion-MNIST, it gives search graphs of the same
#'   recall at each `ef` with a third fewer candidates in memory.
#' @param block_size Rows handled as one block by the self-search the k-NN
#'   graph starts from, as in [annoy_search()]. `NULL` chooses 256.
#' @param n_threads Threads of every step (`NULL`: the cores R may use).
#' @param verbose Report progress as messages.
#' @return The index object, with `graph = TRUE`, invisibly.
#' @seealso [annoy_build()], [annoy_search()], [annoy_tune()]
#' @examples
#' x <- matrix(rnorm(5000), 500, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 5, seed = 1, graph = FALSE)
#' index <- annoy_add_graph(index, degree = 16, k = 10)
#' index
#' annoy_search(index, x[1:3, ], k = 5)$index
#' annoy_delete(path)
#' @export
annoy_add_graph <- function(index, degree = 32, k = 15, search_k = -1, max_rounds = 10, ...,
                            delta = 0.001, rho = 1, block_size = NULL, n_threads = NULL,
                            verbose = FALSE) {
  take_old_arguments("annoy_add_graph")
  index <- as_index(index)
  options <- check_search_graph_options(degree, k, search_k, max_rounds, delta, rho,
                                        block_size)
  n_threads <- check_n_threads(n_threads)
  check_flag(verbose, "verbose")
  check_search_graph_index(index)
  path <- index$path
  check_graph_place(path)
  local_index_lock(path, exclusive = TRUE)
  settle_builds(path)
  record <- read_record(path)
  check_record_describes_file(record)
  check_same_index(index, record)
  pointer <- native_call(cpp_annoy_open_handle(metric_code(record$metric), path, record$n_ref,
                                               record$n_dim, FALSE))
  on.exit(cpp_handle_close(pointer), add = TRUE)
  pending <- builder_file(path, ".tmp.graph")
  on.exit(unlink(pending), add = TRUE)
  write_search_graph(pointer, record, pending, options, n_threads, verbose)
  Sys.chmod(pending, file.mode(path), use_umask = FALSE)
  if (!file.rename(pending, search_graph_path(path))) {
    abort("could not move the new search graph into place at ", search_graph_path(path))
  }
  record$graph <- TRUE
  write_record(record)
  invisible(record)
}

# The search graph's settings, checked; the defaults are annoy_add_graph()'s.
check_search_graph_options <- function(degree = default_of("degree", "annoy_add_graph"),
                                       k = default_of("k", "annoy_add_graph"),
                                       search_k = default_of("search_k", "annoy_add_graph"),
                                       max_rounds = default_of("max_rounds", "annoy_add_graph"),
                                       delta = default_of("delta", "annoy_add_graph"),
                                       rho = default_of("rho", "annoy_add_graph"),
                                       block_size = default_of("block_size", "annoy_add_graph")) {
  list(degree = check_count(degree, "degree"), k = check_count(k, "k"),
       search_k = check_count_or_default(search_k, "search_k"),
       max_rounds = check_count(max_rounds, "max_rounds"), delta = check_delta(delta),
       rho = check_rho(rho),
       block_size = check_block_size(block_size) %||% block_rows$search)
}

# Refuses a directory where the graph file of the index at `path` goes.
check_graph_place <- function(path) {
  if (dir.exists(search_graph_path(path))) {
    abort("a directory is at ", search_graph_path(path), ", where the index's search graph goes; ",
          "remove it, then build the graph again")
  }
  invisible(path)
}

# Refuses an index that cannot have a graph.
check_search_graph_index <- function(index) {
  if (!has_search_graph_metric(index$metric)) abort(no_dot_search_graph)
  if (index$n_ref < 2L) abort("an index of one row has no search graph")
  invisible(index)
}

# Builds the search graph of the index loaded by `pointer` (described by
# `record`) into the new file `target`, in one routine call: the forest's
# k-NN graph of every row, refined, then pruned into the search graph.
# `label` names the index in progress messages. With `lists`
# (list(index_out, distance_out, first_row), see build_shard()), the refined
# lists also go to those big.matrix outputs, as rows first_row + 1 .. of a
# larger matrix.
write_search_graph <- function(pointer, record, target, options, n_threads, verbose,
                               label = basename(record$path), lists = NULL) {
  k <- min(options$k, record$n_ref - 1L)
  # The refinement samples from the index's own seed.
  seed <- seed_or_draw(if (!is.na(record$seed)) record$seed)
  started <- proc.time()[["elapsed"]]
  # The forest's k-NN search shows a bar on a console that redraws it, and
  # in a log only its end line, which comes with its last row (or, at the
  # latest, with the first round); the refinement's bar of rounds follows.
  search <- progress_reporter("Search graph: k-NN search", record$n_ref, verbose,
                              log_lines = FALSE)
  rounds <- progress_reporter("Refining the graph", options$max_rounds, verbose,
                              unit = "rounds")
  rounds_run <- 0
  progress <- if (verbose) {
    function(stage, done, of) {
      if (stage == "rows") {
        search$update(stage, done, of)
        if (done >= record$n_ref) search$finish()
        return(invisible())
      }
      search$finish()
      rounds_run <<- done
      rounds$update("rows", done)
    }
  }
  built <- native_call(cpp_annoy_build_graph(pointer, k, options$search_k, options$block_size,
                                             options$max_rounds, options$delta, options$rho,
                                             seed, options$degree, n_threads, target,
                                             record$fingerprint, address_of(lists$index_out),
                                             address_of(lists$distance_out),
                                             lists$first_row %||% 0, progress))
  if (verbose) rounds$finish(paste(rounds_run, "rounds"))
  if (verbose) {
    signal_progress(sprintf("Built the search graph of %s: %s edges, %s, in %s\n",
                            label, format_count(built$n_edges),
                            format_bytes(file.size(target)),
                            format_seconds(proc.time()[["elapsed"]] - started)))
  }
  invisible(built)
}

# Whether the record on disk of the index `record` names a search graph.
recorded_search_graph <- function(record) {
  with_index_lock(record$path, exclusive = FALSE, read_record(record$path))$graph
}

# Maps the graph file of the index loaded by `pointer` into its handle.
# Returns NULL, or the message of the error that made the graph unusable.
attach_search_graph <- function(pointer, record) {
  tryCatch({
    native_call(cpp_annoy_attach_graph(pointer, search_graph_path(record$path),
                                       record$fingerprint))
    NULL
  }, error = conditionMessage)
}

# Whether a search of `method` walks the graph of the index `record`: "auto"
# walks it for query rows when the index has one, and searches of the
# indexed rows (`self_search`) walk it only when "graph" asks for it. A
# graph asked for that cannot be used (none, or a file that `handle` could
# not attach) is an error, never an answer from the forest alone.
walks_search_graph <- function(method, record, handle = NULL, self_search = FALSE) {
  if (method == "forest") return(FALSE)
  if (method == "auto" && (!isTRUE(record$graph) || self_search)) return(FALSE)
  if (!has_search_graph_metric(record$metric)) abort(no_dot_search_graph)
  if (!isTRUE(record$graph)) {
    abort("the index ", record$path, " has no search graph; add one with annoy_add_graph(), ",
          "or rebuild the index with annoy_build(..., graph = TRUE)")
  }
  if (!is.null(handle) && !is.null(handle$graph_error)) abort(handle$graph_error)
  TRUE
}

# The graph walk's queue size: `ef` checked against `k`, or the default.
check_ef <- function(ef, k) {
  if (is.null(ef)) return(default_ef(k))
  ef <- check_count(ef, "ef")
  if (ef < k) abort("`ef` must be at least `k` (", k, ")")
  ef
}

# The graph walk's slack on the distance: `epsilon` checked, or the default.
check_epsilon <- function(epsilon) {
  if (is.null(epsilon)) return(default_epsilon)
  if (!is.numeric(epsilon) || length(epsilon) != 1L || !is.finite(epsilon) || epsilon < 0) {
    abort("`epsilon` must be a single finite number of at least 0")
  }
  as.double(epsilon)
}

# The number of rows a graph search starts its walk from: `search_k` when
# given, else `ef`.
walk_seed_count <- function(search_k, ef) if (search_k == -1L) ef else search_k
