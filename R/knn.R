#' Nearest neighbours of every row in one call
#'
#' Builds an index of `x` in a temporary file, finds the `k` nearest other
#' rows of every row, or of the rows in `subset` (the row itself left out),
#' and removes the index again, on success, error or interrupt alike.
#'
#' @inheritParams annoy_build
#' @inheritParams annoy_search
#' @param k Number of neighbours per row, at most `nrow(x) - 1`.
#' @param index_out,distance_out Optional outputs with `nrow(x)` rows (or one
#'   per element of `subset`) and `k` columns, as in [annoy_search()].
#' @param block_size Rows per progress line and interrupt check, for the
#'   build and the search. `NULL` chooses as [annoy_build()] and
#'   [annoy_search()] do.
#' @param parallel `FALSE` (the default) searches in this R process, on
#'   `n_threads` threads. `TRUE` searches on the workers of the current
#'   [future::plan()] when it has more than one (the build and the
#'   refinement run in this R process), which pays when they run on several
#'   machines: see "Searching with workers" in [annoy_search()]. With no
#'   plan, or a plan of one worker, `TRUE` searches in this process too.
#' @param n_threads Threads of the build, the search in this R process and
#'   the refinement; `NULL` takes the default of [annoy_search()]. A given
#'   `seed` gives the same neighbours, with or without `refine`, for every
#'   thread count and on every machine.
#' @param include_self `TRUE` gives each row itself as its first neighbour
#'   (distance 0) followed by `k - 1` others, as [uwot::umap()] reads them;
#'   the result then also holds its matrices as `idx` and `dist`, so it can
#'   be passed to uwot as `nn_method` as it is.
#' @param subset The rows whose neighbours are wanted, as row numbers of `x`
#'   (their neighbours are sought among all rows). `NULL` takes every row.
#'   The results have one row per element of `subset`, in its order. Not
#'   with `refine`: refinement improves each row's neighbours from those of
#'   all the others, so it needs every row's.
#' @param n_trees Number of trees, or -1 to let Annoy choose. `NULL` (the
#'   default) takes 3 trees when `refine` follows and 50 when it does not.
#' @param refine `TRUE` (up to 10 rounds), or a number of rounds, refines
#'   the forest's neighbours by neighbour-of-neighbour joins over the indexed
#'   rows (see [annoy_refine()]): few trees and a small `search_k` then reach
#'   a high recall sooner than more trees or a larger `search_k` would.
#'   `FALSE` keeps the forest's neighbours. `NULL` (the default) refines
#'   unless `subset` is given.
#' @param tmpdir Directory for the temporary index file. `NULL` uses the
#'   option `torvinex.scratch_dir` when set, else [tempdir()]; for workers on
#'   other machines it must be a directory they all share.
#' @param shards,max_memory Find the neighbours across a temporary index in
#'   shards (see [annoy_build()], which takes the same two arguments): each
#'   shard built with a search graph, one shard in memory at a time; every
#'   row is searched in every shard, by its item in its own shard (itself
#'   left out) and as a query row in the others, walking the shards' graphs
#'   from `search_k` starting points, and the shards' neighbours are merged
#'   into each row's running `k` nearest in the outputs (see "Indexes in
#'   shards" in [annoy_search()]). Not with `refine`. Each row costs about
#'   one graph search per shard. With `parallel = TRUE`, the shards are
#'   built on the plan's workers (the search runs in this process).
#' @details With the defaults, a forest of 3 trees finds the first
#'   neighbours and [annoy_refine()] improves them: on Fashion-MNIST (60,000
#'   rows of 784 pixels, `k = 15`) this finds about 99% of the exact
#'   neighbours, where 50 trees without refinement find about 93% in more
#'   time. `refine = FALSE` with `n_trees` left `NULL` gives the forest of 50
#'   trees alone.
#' @return As [annoy_search()]: a list of the `index` and `distance`
#'   matrices, or, invisibly, the list of the outputs. After a refinement it
#'   has the attribute `"refinement"` of [annoy_refine()]: the rounds run and
#'   the entries each round changed.
#' @seealso [annoy_build()], [annoy_search()]
#' @examples
#' x <- matrix(rnorm(3000), 300, 10)
#' nn <- annoy_knn(x, k = 5, n_trees = 10, seed = 1)
#' head(nn$index)
#' @export
annoy_knn <- function(x, k = 10, metric = "euclidean", n_trees = NULL, search_k = -1,
                      seed = NULL, index_out = NULL, distance_out = NULL, block_size = NULL,
                      verbose = FALSE, parallel = FALSE, n_threads = NULL, include_self = FALSE,
                      tmpdir = NULL, refine = NULL, subset = NULL, shards = NULL,
                      max_memory = NULL) {
  if (!is.null(shards) || !is.null(max_memory)) {
    return(knn_in_shards(x, k, metric, n_trees, search_k, seed, index_out, distance_out,
                         block_size, verbose, parallel, n_threads, include_self, tmpdir, refine,
                         subset, shards, max_memory))
  }
  check_metric(metric)
  check_count(k, "k")
  if (is.null(refine)) refine <- is.null(subset)
  rounds <- check_refine(refine)
  n_trees <- if (is.null(n_trees)) default_n_trees(rounds) else {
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
  if (!is.null(subset) && rounds > 0L) {
    abort("`subset` cannot be combined with `refine`: refinement improves each row's ",
          "neighbours from those of every other row; refine without `subset` and take the ",
          "rows needed from the result")
  }
  n_rows <- if (is.null(subset)) nrow(x) else length(subset)
  # Refuse unusable outputs before spending time on the build.
  outputs <- list(index_out = as_output(index_out, "index_out", "integer", n_rows, k),
                  distance_out = as_output(distance_out, "distance_out", c("double", "float"),
                                           n_rows, k))
  if (use_workers(parallel)) check_knn_workers(outputs, dir)
  path <- tempfile("knn-", tmpdir = dir, fileext = ".ann")
  on.exit(annoy_delete(path), add = TRUE)
  local_progress_label("build", "Building the index")
  index <- annoy_build(x, path, metric = metric, n_trees = n_trees, seed = seed,
                       block_size = block_size, verbose = verbose, n_threads = n_threads,
                       graph = FALSE)
  if (rounds == 0L) {
    return(annoy_search(index, k = k, search_k = search_k, index_out = index_out,
                        distance_out = distance_out, block_size = block_size, verbose = verbose,
                        parallel = parallel, n_threads = n_threads, subset = subset,
                        include_self = include_self))
  }
  # The forest's graph, without each row itself, refined while the index is
  # there: in the outputs when they hold just that graph, else in R matrices.
  in_outputs <- !is.null(index_out) && !include_self
  found <- annoy_search(index, k = k - include_self, search_k = search_k,
                        index_out = if (in_outputs) index_out,
                        distance_out = if (in_outputs) distance_out, block_size = block_size,
                        verbose = verbose, parallel = parallel, n_threads = n_threads)
  refined <- annoy_refine(index, found, max_rounds = rounds, seed = seed, n_threads = n_threads,
                          verbose = verbose)
  refinement <- attr(refined, "refinement")
  if (in_outputs) {
    return(invisible(structure(list(index = index_out, distance = distance_out),
                               refinement = refinement)))
  }
  refined <- refined[c("index", "distance")]
  if (include_self) {
    refined <- with_uwot_names(list(index = cbind(seq_len(nrow(x)), refined$index),
                                    distance = cbind(0, refined$distance)), include_self)
  }
  if (is.null(index_out)) return(structure(refined, refinement = refinement))
  outputs$index_out[, ] <- refined$index
  if (!is.null(outputs$distance_out)) outputs$distance_out[, ] <- refined$distance
  invisible(structure(list(index = index_out, distance = distance_out), refinement = refinement))
}

# Trees of the forest when `n_trees` is NULL: few when a refinement of
# `rounds` rounds follows, which then reaches a high recall sooner than more
# trees would; enough for a good recall from the forest alone otherwise.
default_n_trees <- function(rounds) if (rounds > 0L) 3L else 50L

# The most refinement rounds: 0 for FALSE, 10 for TRUE, or a given count.
check_refine <- function(refine) {
  if (isFALSE(refine)) return(0L)
  if (isTRUE(refine)) return(10L)
  if (!is_whole_number(refine) || refine < 1) {
    abort("`refine` must be TRUE, FALSE or a positive whole number of rounds")
  }
  as.integer(refine)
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
