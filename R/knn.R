#' Nearest neighbours of every row in one call
#'
#' Builds an index of `x` in a temporary file, finds the `k` nearest other
#' rows of every row (the row itself left out) and removes the index again,
#' on success, error or interrupt alike.
#'
#' @inheritParams annoy_build
#' @inheritParams annoy_search
#' @param k Number of neighbours per row, at most `nrow(x) - 1`.
#' @param index_out,distance_out Optional outputs with `nrow(x)` rows and `k`
#'   columns, as in [annoy_search()].
#' @param block_size Rows per progress line and interrupt check, for the
#'   build and the search. `NULL` chooses as [annoy_build()] and
#'   [annoy_search()] do.
#' @param parallel `TRUE` searches on the workers of the current
#'   [future::plan()] when it has more than one (the build itself runs in
#'   this R process), as described in [annoy_search()]; `FALSE` searches in
#'   this R process.
#' @return As [annoy_search()]: a list of the `index` and `distance`
#'   matrices, or, invisibly, the list of the outputs.
#' @seealso [annoy_build()], [annoy_search()]
#' @examples
#' x <- matrix(rnorm(3000), 300, 10)
#' nn <- annoy_knn(x, k = 5, n_trees = 10, seed = 1)
#' head(nn$index)
#' @export
annoy_knn <- function(x, k = 10, metric = "euclidean", n_trees = 50, search_k = -1,
                      seed = NULL, index_out = NULL, distance_out = NULL, block_size = NULL,
                      verbose = FALSE, parallel = TRUE) {
  check_metric(metric)
  check_count(k, "k")
  check_count_or_default(n_trees, "n_trees")
  check_count_or_default(search_k, "search_k")
  check_seed(seed)
  check_block_size(block_size)
  check_flag(verbose, "verbose")
  check_flag(parallel, "parallel")
  given <- x
  x <- as_reference(x)
  k <- check_k(k, nrow(x), self_search = TRUE)
  # Refuse unusable outputs before spending time on the build.
  outputs <- list(index_out = as_output(index_out, "index_out", "integer", nrow(x), k),
                  distance_out = as_output(distance_out, "distance_out", "double", nrow(x), k))

  workers <- use_workers(parallel)
  dir <- if (workers) knn_worker_dir(if (!is.matrix(given)) x, outputs) else tempdir()
  path <- tempfile("knn-", tmpdir = dir, fileext = ".ann")
  on.exit(unlink(c(path, record_path(path), lock_path(path))), add = TRUE)
  index <- annoy_build(x, path, metric = metric, n_trees = n_trees, seed = seed,
                       block_size = block_size, verbose = verbose)
  annoy_search(index, k = k, search_k = search_k, index_out = index_out,
               distance_out = distance_out, block_size = block_size, verbose = verbose,
               reference = if (workers) given, parallel = parallel)
}
