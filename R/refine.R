#' Refine a nearest-neighbour graph
#'
#' Improves the `k` neighbours of every indexed row, as found by
#' [annoy_search()] with `query = NULL` or by [annoy_knn()], by nearest-neighbour
#' descent: rounds in which the neighbours of a row's neighbours, and the rows
#' that have it as a neighbour, are checked as neighbours of each other. The
#' distances come from the index file itself, so the data are not read again.
#' A forest of few trees searched with a small `search_k` and then refined
#' reaches a given recall much sooner than a larger search alone.
#'
#' Each round samples up to `rho * k` candidates of each row among the
#' neighbours and reverse neighbours not yet checked, and the refinement stops
#' after `max_rounds` rounds or after a round that changed at most
#' `delta * nrow * k` entries. The sampling depends on `seed` alone: the same
#' seed gives the same graph for any `n_threads`.
#'
#' Every entry's distance is computed again from the index. Entries naming
#' the row itself or repeating an earlier neighbour of the row are replaced by
#' other rows before the first round, so the graph of a search of the indexed
#' rows as a `query` can be refined too. Exact duplicates of a row (distance
#' 0) are kept as its neighbours; the row itself never is.
#'
#' @param index A handle from [annoy_open()], or an index object or the path
#'   of an index file (opened for the call and closed again). It must be the
#'   index whose rows the graph describes.
#' @param nn The graph: a list whose `index` is a matrix with one row per
#'   indexed row and `k` columns of neighbour row numbers (1-based), as
#'   [annoy_search()] returns, or an integer `big.matrix` (or its descriptor
#'   or descriptor file) refined in place, with an optional double or float
#'   `big.matrix` `distance` of the same shape that receives the distances.
#' @param max_rounds Most rounds to run.
#' @param delta Stop after a round that changed at most this fraction of the
#'   graph's entries.
#' @param rho Candidates joined per row and round, as a multiple of `k`
#'   (greater than 0, at most 4): larger reaches a higher recall at a higher
#'   cost per round. The candidates take `8 * ceiling(rho * k) + 16` bytes per row.
#' @param seed Seed of the sampling. `NULL` draws one from R's random number
#'   stream, so [set.seed()] makes the refinement repeatable.
#' @param n_threads Threads that run the rounds.
#' @param verbose Report progress as messages: a line of each round run, of
#'   the most that may run (the refinement mostly stops sooner), with the
#'   time the rest would take at most.
#' @return As [annoy_search()]: for R matrices, a list of new `index` and
#'   `distance` matrices, nearest first; for a `big.matrix` graph, invisibly,
#'   the list of the refined `index` and `distance` outputs. Either has an
#'   attribute `"refinement"`: a list of `rounds`, the number of rounds run,
#'   and `updates`, the entries each round changed.
#' @seealso [annoy_search()], [annoy_knn()], [annoy_recall()]
#' @examples
#' x <- matrix(rnorm(5000), 500, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 2, seed = 1)
#' handle <- annoy_open(index)
#' nn <- annoy_search(handle, k = 5, search_k = 20)
#' refined <- annoy_refine(handle, nn, seed = 1)
#' attr(refined, "refinement")
#' annoy_close(handle)
#' annoy_delete(path)
#' @export
annoy_refine <- function(index, nn, max_rounds = 10, delta = 0.001, rho = 1.5, seed = NULL,
                         n_threads = NULL, verbose = FALSE) {
  max_rounds <- check_count(max_rounds, "max_rounds")
  delta <- check_delta(delta)
  rho <- check_rho(rho)
  seed <- check_seed(seed)
  n_threads <- check_n_threads(n_threads)
  check_flag(verbose, "verbose")
  handle <- if (inherits(index, "annoy_handle")) check_loaded(index)
  record <- if (is.null(handle)) as_index(index) else handle$index
  lists <- as_refinement_lists(nn, record$n_ref)
  if (is.null(handle)) handle <- local_handle(record)
  run_refinement(handle, lists, 0L, 0L, max_rounds, delta, rho, seed_or_draw(seed), n_threads,
                 verbose)
}

# The graph of `k` neighbours a row of the indexed rows of `index` (an index
# object), started from the leaves of its forest cut into parts of at most
# `leaf_size` rows (in place of a search of every row) and refined as
# annoy_refine() refines a graph: into new R matrices, or into the checked
# big.matrix outputs `index_out` and `distance_out`.
knn_from_leaves <- function(index, k, index_out, distance_out, leaf_size, max_rounds, delta, rho,
                            seed, n_threads, verbose) {
  handle <- local_handle(index)
  run_refinement(handle, list(index = index_out, distance = distance_out), k, leaf_size,
                 max_rounds, delta, rho, seed_or_draw(seed), check_n_threads(n_threads),
                 verbose)
}

# The refinement of the graph `lists` (see as_refinement_lists()), or of
# one of `k` neighbours a row started from the forest's leaves when
# `leaf_size` is not 0, with the loaded `handle`; returns as annoy_refine().
run_refinement <- function(handle, lists, k, leaf_size, max_rounds, delta, rho, seed, n_threads,
                           verbose) {
  big <- methods::is(lists$index, "big.matrix")
  reporter <- progress_reporter("Refining the graph", max_rounds, verbose, unit = "rounds")
  progress <- if (verbose) function(stage, done, of) reporter$update("rows", done)
  result <- native_call(cpp_annoy_refine_graph(handle$pointer,
                                                if (big) address_of(lists$index),
                                                address_of(lists$distance),
                                                if (!big) lists$index, as.integer(k),
                                                as.integer(leaf_size), max_rounds, delta, rho,
                                                seed, n_threads, progress))
  refinement <- result[c("rounds", "updates")]
  if (verbose) reporter$finish(paste(refinement$rounds, "rounds"))
  if (big) return(invisible(structure(lists, refinement = refinement)))
  structure(result[c("index", "distance")], refinement = refinement)
}

# The neighbour lists to refine, checked against the `n_ref` indexed rows: list(index,
# distance) of an integer R matrix (distance NULL, as the routine computes
# every distance) or of big.matrix outputs.
as_refinement_lists <- function(nn, n_ref) {
  if (!is.list(nn) || is.null(nn$index)) {
    abort("`nn` must be a list with an `index` matrix, as annoy_search() returns")
  }
  big <- attach_big(nn$index, "nn$index")
  index <- if (is.null(big)) nn$index else big
  if (!is.null(big) || is.matrix(index)) check_neighbour_columns(ncol(index), n_ref)
  if (!is.null(big)) {
    return(list(index = as_output(big, "nn$index", "integer", n_ref, ncol(big)),
                distance = as_output(nn$distance, "nn$distance", c("double", "float"), n_ref,
                                     ncol(big))))
  }
  if (!is.null(attach_big(nn$distance, "nn$distance"))) {
    abort("`nn$distance` can only be a big.matrix when `nn$index` is one")
  }
  if (!is.numeric(index) || !is.matrix(index) || nrow(index) != n_ref) {
    abort("`nn$index` must be a matrix with ", n_ref, " rows, one per indexed row, or a big.matrix")
  }
  # Passes that copy nothing for an integer matrix, such as a search's graph.
  if (anyNA(index) || !is.integer(index) && any(index != trunc(index)) ||
      min(index) < 1 || max(index) > n_ref) {
    abort("`nn$index` must hold row numbers between 1 and ", n_ref)
  }
  if (!is.integer(index)) storage.mode(index) <- "integer"
  list(index = index, distance = NULL)
}

check_neighbour_columns <- function(k, n_ref) {
  if (k < 1L || k >= n_ref) {
    abort("`nn$index` must have between 1 and ", n_ref - 1L, " columns, one per neighbour ",
          "(it has ", k, ")")
  }
}
