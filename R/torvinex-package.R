#' torvinex: approximate nearest neighbours for big.matrix data
#'
#' Builds Annoy indexes from `big.matrix` objects by streaming their rows
#' into an index file, and searches them once or through loaded handles.
#'
#' The functions:
#' * [annoy_build()] writes an index file and its record from a matrix, and
#'   by default a search graph beside it ([annoy_add_graph()] adds one to an
#'   existing index); [annoy_index()] re-creates the index object from the
#'   file in a later session.
#' * [annoy_search()] finds neighbours of query rows, or of every indexed row;
#'   [annoy_open()], [annoy_close()] and [annoy_is_loaded()] manage handles
#'   that keep an index loaded between searches.
#' * [annoy_knn()] gives the neighbours of every row of a matrix in one call.
#' * [annoy_recall()] measures how many of the true neighbours a search finds;
#'   [annoy_tune()] measures it over a grid of the graph's `ef` (or the
#'   forest's `search_k`) to choose one for a target recall.
#'
#' See `vignette("torvinex")` for a file-backed workflow, pictures of the
#' results and searches spread over threads and workers.
#'
#' @section Progress:
#' With `verbose = TRUE`, long calls report their progress as messages (of
#' class `torvinex_progress`), so [suppressMessages()] silences them. In an
#' interactive session one line is redrawn in place: a bar with the percent
#' done, the rate and the time left, then a spinner while the trees are
#' built. Elsewhere, as in scripts and logs, a few plain lines are written
#' instead. `options(torvinex.progress_bar = TRUE)` or `FALSE` chooses
#' between the two.
#'
#' @examples
#' x <- matrix(rnorm(2000), 200, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 10, seed = 1)
#' annoy_search(index, x[1:2, ], k = 3)$index
#' annoy_recall(index, x, k = 3, n_sample = 20)
#' unlink(paste0(path, c("", ".meta", ".graph")))
#' @useDynLib torvinex, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
