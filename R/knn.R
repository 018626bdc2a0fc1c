#' Nearest neighbours of every row in one call
#'
#' Builds an index of `x` in a temporary file, finds the `k` nearest other
#' rows of every row, or of the rows in `subset` (the row itself left out),
#' and removes the index again, on success, error or interrupt alike.
#'
#' @inheritParams annoy_build
#' @inheritParams annoy_search
#' @param x The rows, as [annoy_build()] takes them, or an index in shards
#'   already built (an index object, a handle of one or the path of its
#'   manifest), whose rows' neighbours are then found from its shards' items
#'   as [annoy_search()] finds them with `query` NULL; the arguments that
#'   build an index are not used then.
#' @param k Number of neighbours per row, at most `nrow(x) - 1`.
#' @param index_out,distance_out Optional outputs with `nrow(x)` rows (or one
#'   per element of `subset`) and `k` columns, as in [annoy_search()].
#' @param ... Not used: the arguments after `search_k` are given by name.
#' @param block_size Rows handled as one block, for the build and the
#'   search. `NULL` chooses as [annoy_build()] and [annoy_search()] do.
#' @param parallel `FALSE` (the default) searches in this R process, on
#'   `n_threads` threads. `TRUE` searches on the workers of the current
#'   [future::plan()] when it has more than one (the build and the
#'   refinement run in this R process), which pays when they run on several
#'   machines: see "Searching with workers" in [annoy_search()]. With no
#'   plan, or a plan of one worker, `TRUE` searches in this process too. A
#'   refinement with the default `search_k` runs no search (see Details).
#' @param n_threads Threads of the build, the search in this R process and
#'   the refinement; `NULL` takes the default of [annoy_search()]. A given
#'   `seed` gives the same neighbours, with or without `refine`, for every
#'   thread count and on every machine.
#' @param include_self `TRUE` gives each row itself as its first neighbour
#'   (distance 0) followed by `k - 1` others, as [uwot::umap()] reads them
#'   (through [as_uwot_nn()]; the copies of the matrices as `idx` and `dist`
#'   that the result also holds are deprecated).
#' @param method `"auto"` (the default) finds the neighbours through a
#'   temporary index as described below; `"exact"` measures every row
#'   against every other, by the index's distances, without an index: the
#'   exact neighbours (ties going to the lower row number), in time that
#'   grows with the square of the rows, for validation and small data (see
#'   "Exact search" in [annoy_search()]); of an index in shards, it
#'   measures every row against the shards' items. The arguments that
#'   build or refine an index are not used then.
#' @param subset The rows whose neighbours are wanted, as row numbers of `x`
#'   (their neighbours are sought among all rows). `NULL` takes every row.
#'   The results have one row per element of `subset`, in its order. Not
#'   with a refinement: it improves each row's neighbours from those of all
#'   the others, so it needs every row's.
#' @param n_trees Number of trees, or -1 to let Annoy choose. `NULL` (the
#'   default) takes 3 trees when `refine` follows and 50 when it does not.
#' @param refine `TRUE` refines the forest's neighbours by
#'   neighbour-of-neighbour joins over the indexed rows (see
#'   [annoy_refine()]): few trees and a small `search_k` then reach a high
#'   recall sooner than more trees or a larger `search_k` would. `FALSE`
#'   keeps the forest's neighbours. `NULL` (the default) refines unless
#'   `subset` is given. A number of rounds, as before 0.4.0, is deprecated:
#'   give `refine = TRUE` and `max_rounds`.
#' @param max_rounds,delta,rho The refinement's most rounds, the share of
#'   changed entries below which it stops, and its candidates per row and
#'   round as a multiple of `k`, as in [annoy_refine()].
#' @param refine_k Neighbours per row that the forest finds and the
#'   refinement refines before the nearest `k` are kept: at least `k`
#'   (without the row itself), at most `nrow(x) - 1`. `NULL` (the default)
#'   takes `k + 3`, and at least 15. A longer list reaches a higher recall for
#'   more time and memory: see "A more exact graph" below.
#' @param tmpdir Directory for the temporary index file. `NULL` uses the
#'   option `torvinex.scratch_dir` when set, else [tempdir()]; for workers on
#'   other machines it must be a directory they all share.
#' @param shards,max_memory Find the neighbours across a temporary index in
#'   shards (see [annoy_build()], which takes the same two arguments): each
#'   shard built with a search graph, one shard in memory at a time. A
#'   row's neighbours in its own shard are those its graph's build refined
#'   (at most 15, so for `k` up to 15, or 16 with `include_self`; the build's
#'   forest search takes `search_k`); it is searched as a query row in the
#'   other shards, walking their graphs from `search_k` starting points, and
#'   the shards' neighbours are merged into each row's running `k` nearest
#'   in the outputs as the search finds them, 262,144 rows at a time (see
#'   "Indexes in shards" in [annoy_search()]). Not with `refine`. Each row
#'   costs about one graph search per other shard. With `parallel = TRUE`
#'   and a plan of several workers, the shards are built on the workers and searched there:
#'   each worker keeps its own shards loaded, every block of rows travels to
#'   each worker once and `k + 1` neighbours a row come back (the row itself
#'   is dropped). With `max_memory`, the whole call keeps to the budget, in
#'   this process and on each worker: the searches take a quarter of it
#'   in blocks of rows, the shards are sized to the rest, the running
#'   neighbours are kept in scratch files in `tmpdir` (when no outputs are
#'   given) and read into the result at the end, and workers load one shard
#'   at a time. A budget that cannot hold the neighbours returned in memory
#'   is refused: give `index_out` and `distance_out`.
#' @details With the defaults, a forest of 3 trees gives the first
#'   neighbours of every row and [annoy_refine()] improves them: `k + 3` of
#'   them (at least 15, at most the other rows) are refined, and the nearest
#'   `k` kept, since a few more entries per row let the refinement find the
#'   true nearest far more often. The first neighbours of a row are the
#'   nearest of the rows that share a leaf of a tree with it, each leaf cut
#'   by random splits into parts of at most 30 rows whose every pair is
#'   measured: far fewer distances than a search of every row through the
#'   forest. A `search_k` other than -1 starts the refinement from such a
#'   search instead, for that `search_k` (run on workers with
#'   `parallel = TRUE`); a large one with `refine_k` the other rows gives the
#'   exact neighbours. On Fashion-MNIST
#'   (60,000 rows of 784 pixels) and on 200,000 rows of 32 dimensions around
#'   200 centres, this finds about 99% of the exact neighbours at `k = 10`
#'   and `k = 15`, where 50 trees without refinement find fewer in more
#'   time. `refine = FALSE` with `n_trees` left `NULL` gives the forest of
#'   50 trees alone, searched for `k` neighbours. With outputs and a
#'   refinement, the longer lists are refined in scratch `big.matrix`
#'   outputs (12 bytes per row and neighbour; in `tmpdir` for workers),
#'   removed again, unless the outputs can hold them.
#'
#'   To check a result, [annoy_knn_recall()] compares the neighbours of
#'   sampled rows with their exact neighbours in `x`.
#'
#' @section A more exact graph:
#'   At `k = 15`, `refine_k = 25, n_trees = 8` found 99.94% of the exact
#'   neighbours of Fashion-MNIST's 60,000 images, where the defaults found
#'   99.55%, in 1.5 times their time on one thread and 1.2 times on two; on
#'   1,000,000 rows of 32 dimensions around 1,000 centres, 99.95% where the
#'   defaults found 99.33%, in 1.5 times their time on one thread and 1.4
#'   times on two. More trees cost little when the refinement starts from
#'   their leaves, and give it a better start. The lists take 12 bytes per
#'   row and neighbour while they are refined.
#'
#'   For [uwot::umap()], give the result through [as_uwot_nn()] with
#'   `X = NULL` when `x` is a `big.matrix`, which uwot does not read:
#'   `uwot::umap(NULL, nn_method = as_uwot_nn(nn))`.
#' @return As [annoy_search()]: a list of the `index` and `distance`
#'   matrices, or, invisibly, the list of the outputs. After a refinement it
#'   has the attribute `"refinement"` of [annoy_refine()]: the rounds run and
#'   the entries each round changed.
#' @seealso [annoy_build()], [annoy_search()], [annoy_knn_recall()], [as_uwot_nn()]
#' @examples
#' x <- matrix(rnorm(3000), 300, 10)
#' nn <- annoy_knn(x, k = 5, n_trees = 10, seed = 1)
#' head(nn$index)
#' annoy_knn_recall(nn, x, n_sample = 50)
#' @export
annoy_knn <- function(x, k = 10, metric = "euclidean", n_trees = NULL, search_k = -1, ...,
                      method = "auto", subset = NULL, include_self = FALSE, index_out = NULL,
                      distance_out = NULL, refine = NULL, max_rounds = 10, delta = 0.001, rho = 1.5,
                      refine_k = NULL, tmpdir = NULL,
                      shards = NULL, max_memory = NULL, parallel = FALSE, seed = NULL,
                      block_size = NULL, n_threads = NULL, verbose = FALSE) {
  take_old_arguments("annoy_knn")
  method <- check_choice(method, knn_methods, "method")
  exact <- method == "exact"
  if (exact && (!is.null(shards) || !is.null(max_memory) || isTRUE(refine))) {
    abort("`method = \"exact\"` measures every row of `x` and builds no index: it takes ",
          "neither `shards`, `max_memory` nor `refine`")
  }
  if (is_sharded(x)) {
    if (!missing(metric) || !missing(n_trees) || !is.null(refine) || !is.null(shards) ||
        !is.null(max_memory) || !is.null(seed) || !is.null(tmpdir) || !is.null(refine_k)) {
      abort("`x` is an index in shards, built already: `metric`, `n_trees`, `refine`, ",
            "`refine_k`, `shards`, `max_memory`, `seed` and `tmpdir` are only used to build one")
    }
    return(annoy_search(x, k = k, search_k = search_k, method = method, subset = subset,
                        include_self = include_self, index_out = index_out,
                        distance_out = distance_out, parallel = parallel,
                        block_size = block_size, n_threads = n_threads, verbose = verbose))
  }
  big_rows <- is_big_rows(x)
  if (!is.null(shards) || !is.null(max_memory)) {
    if (!is.null(refine_k)) abort(refine_k_unused)
    return(marked_rows(withVisible(knn_in_shards(x, k, metric, n_trees, search_k, seed,
                                                 index_out, distance_out, block_size, verbose,
                                                 parallel, n_threads, include_self, tmpdir,
                                                 refine, subset, shards, max_memory)),
                       big_rows))
  }
  check_metric(metric)
  check_count(k, "k")
  if (is.numeric(refine) && !missing(max_rounds)) {
    abort("`refine` and `max_rounds` were both given; give the rounds as `max_rounds` with ",
          "`refine = TRUE`")
  }
  if (is_whole_number(refine) && refine >= 1) {
    warn_deprecated("`refine = ", refine, "` is deprecated: use `refine = TRUE, max_rounds = ",
                    refine, "`; a number of rounds goes in torvinex 0.5.0")
    max_rounds <- refine
    refine <- TRUE
  }
  if (is.null(refine)) refine <- is.null(subset)
  if (!isTRUE(refine) && !isFALSE(refine)) {
    abort("`refine` must be TRUE, FALSE or NULL; give the most rounds as `max_rounds`")
  }
  max_rounds <- check_count(max_rounds, "max_rounds")
  delta <- check_delta(delta)
  rho <- check_rho(rho)
  n_trees <- if (is.null(n_trees)) default_n_trees(refine = refine) else {
    check_count_or_default(n_trees, "n_trees")
  }
  check_count_or_default(search_k, "search_k")
  check_seed(seed)
  check_block_size(block_size)
  check_flag(verbose, "verbose")
  check_flag(parallel, "parallel")
  check_flag(include_self, "include_self")
  if (!is.null(n_threads)) check_n_threads(n_threads)
  dir <- check_tmpdir(tmpdir)
  x <- as_reference(x)
  if (nrow(x) < 2L) {
    abort("`x` must have at least two rows to find neighbours among them (it has ", nrow(x), ")")
  }
  k <- check_k(k, nrow(x), self_search = TRUE, include_self = include_self)
  subset <- check_subset(subset, nrow(x))
  if (!is.null(refine_k) && !refine) abort(refine_k_unused)
  if (!is.null(subset) && refine) {
    abort("`subset` cannot be combined with `refine`: refinement improves each row's ",
          "neighbours from those of every other row; refine without `subset` and take the ",
          "rows needed from the result")
  }
  n_rows <- if (is.null(subset)) nrow(x) else length(subset)
  # Refuse unusable outputs before spending time on the build.
  outputs <- as_outputs(index_out, distance_out, n_rows, k)
  if (exact) {
    return(marked_rows(withVisible(knn_exactly(x, k, metric, subset, include_self, outputs,
                                               block_size, n_threads, verbose)),
                       big_rows))
  }
  if (use_workers(parallel)) check_knn_workers(outputs, dir)
  path <- tempfile("knn-", tmpdir = dir, fileext = ".ann")
  on.exit(annoy_delete(path), add = TRUE)
  local_progress_label("build", "Building the index")
  index <- annoy_build(x, path, metric = metric, n_trees = n_trees, graph = FALSE, seed = seed,
                       block_size = block_size, n_threads = n_threads, verbose = verbose)
  if (!refine) {
    return(marked_rows(withVisible(annoy_search(index, k = k, search_k = search_k,
                                                subset = subset, include_self = include_self,
                                                index_out = index_out,
                                                distance_out = distance_out, parallel = parallel,
                                                block_size = block_size, n_threads = n_threads,
                                                verbose = verbose)),
                       big_rows))
  }
  # The forest's graph of a few more neighbours than asked (without each row
  # itself), refined while the index is there and then cut to the nearest
  # `k`: in the outputs when they hold just that graph, else in scratch
  # big.matrix outputs (files in `tmpdir` for workers) or in R matrices.
  k_found <- k - include_self
  k_work <- if (is.null(refine_k)) refine_working_k(k_found, nrow(x) - 1L) else {
    check_refine_k(refine_k, k_found, nrow(x) - 1L)
  }
  direct <- !include_self && k_work == k_found
  work <- if (!is.null(index_out)) {
    if (direct) outputs else scratch_graph(nrow(x), k_work, if (use_workers(parallel)) dir)
  }
  # With the default `search_k`, the forest's leaves give the first
  # neighbours in place of a search of every row.
  refined <- if (search_k == -1) {
    knn_from_leaves(index, k_work, work$index_out, work$distance_out, refine_leaf_size,
                    max_rounds, delta, rho, seed, n_threads, verbose)
  } else {
    found <- annoy_search(index, k = k_work, search_k = search_k, index_out = work$index_out,
                          distance_out = work$distance_out, parallel = parallel,
                          block_size = block_size, n_threads = n_threads, verbose = verbose)
    annoy_refine(index, found, max_rounds = max_rounds, delta = delta, rho = rho, seed = seed,
                 n_threads = n_threads, verbose = verbose)
  }
  refinement <- attr(refined, "refinement")
  if (!is.null(index_out)) {
    if (!direct) copy_nearest(work, outputs, k_found, include_self)
    return(invisible(structure(list(index = index_out, distance = distance_out),
                               refinement = refinement, rows = if (big_rows) "big.matrix")))
  }
  kept <- seq_len(k_found)
  refined <- list(index = refined$index[, kept, drop = FALSE],
                  distance = refined$distance[, kept, drop = FALSE])
  if (include_self) {
    refined <- with_uwot_names(list(index = cbind(seq_len(nrow(x)), refined$index),
                                    distance = cbind(0, refined$distance)), include_self)
  }
  structure(refined, refinement = refinement, rows = if (big_rows) "big.matrix")
}

# The values of annoy_knn()'s `method`.
knn_methods <- c("auto", "exact")

# Whether rows `x` are a big.matrix, its descriptor (or descriptor file) or
# an FBM: rows that uwot::umap() does not read.
is_big_rows <- function(x) {
  methods::is(x, "big.matrix") || methods::is(x, "big.matrix.descriptor") ||
    methods::is(x, "FBM") || is.character(x)
}

# The value of a withVisible() result, marked as found among big.matrix
# rows when `big_rows` (for as_uwot_nn() to say how uwot takes it), as
# visible as it was.
marked_rows <- function(result, big_rows) {
  value <- result$value
  if (big_rows) attr(value, "rows") <- "big.matrix"
  if (result$visible) value else invisible(value)
}

# A graph of `n` rows and `k` neighbours in big.matrix outputs: in this
# process's memory, or for workers in file-backed ones in `dir`, removed when
# the calling function returns. The neighbours refined before the nearest
# are copied into a caller's outputs.
scratch_graph <- function(n, k, dir = NULL, envir = parent.frame()) {
  if (is.null(dir)) {
    return(list(index_out = bigmemory::big.matrix(n, k, type = "integer", shared = FALSE),
                distance_out = bigmemory::big.matrix(n, k, type = "double", shared = FALSE)))
  }
  index <- scratch_matrix(n, k, "integer", dir)
  withr::defer(unlink(index$files), envir = envir)
  distance <- scratch_matrix(n, k, "double", dir)
  withr::defer(unlink(distance$files), envir = envir)
  list(index_out = index$bm, distance_out = distance$bm)
}

# Copies the nearest `k` neighbours of every row of the graph `work` into the
# caller's checked `outputs`, after a first column of the rows themselves
# when `include_self`, a block of rows at a time.
copy_nearest <- function(work, outputs, k, include_self) {
  n <- nrow(work$index_out)
  columns <- seq_len(k) + include_self
  for (first in seq.int(1L, n, by = neighbour_block_rows(k))) {
    rows <- first:min(n, first + neighbour_block_rows(k) - 1L)
    outputs$index_out[rows, columns] <- work$index_out[rows, seq_len(k), drop = FALSE]
    if (include_self) outputs$index_out[rows, 1L] <- rows
    if (!is.null(outputs$distance_out)) {
      outputs$distance_out[rows, columns] <- work$distance_out[rows, seq_len(k), drop = FALSE]
      if (include_self) outputs$distance_out[rows, 1L] <- 0
    }
  }
  invisible(outputs)
}

refine_k_unused <- paste("`refine_k` is the length of the lists a refinement refines: give it",
                         "with `refine` TRUE or NULL, without `shards`, `max_memory` or `subset`")

# `refine_k` checked against the `k` neighbours kept (the row itself left
# out) and the `n_others` rows there are.
check_refine_k <- function(refine_k, k, n_others) {
  if (!is_whole_number(refine_k) || refine_k < k || refine_k > n_others) {
    abort("`refine_k` must be a whole number from ", k, " (the neighbours kept) to ", n_others,
          " (the other rows)")
  }
  as.integer(refine_k)
}

# The directory of annoy_knn()'s temporary index: `tmpdir`, else the option
# torvinex.scratch_dir, else this session's temporary directory.
check_tmpdir <- function(tmpdir) {
  if (is.null(tmpdir)) return(scratch_dir())
  check_string(tmpdir, "tmpdir")
  if (!dir.exists(tmpdir)) abort("`tmpdir` is not an existing directory: ", tmpdir)
  if (file.access(tmpdir, 2L) != 0L) abort("`tmpdir` cannot be written to: ", tmpdir)
  normalizePath(tmpdir)
}
