#' torvinex: approximate nearest neighbours for big.matrix data
#'
#' Builds Annoy indexes from `big.matrix` objects by streaming their rows
#' into an index file, and searches them once or through loaded handles.
#'
#' The functions:
#' * [annoy_build()] writes an index file and its record from a matrix;
#'   [annoy_index()] re-creates the index object from the file in a later session.
#' * [annoy_search()] finds neighbours of query rows, or of every indexed row;
#'   [annoy_open()], [annoy_close()] and [annoy_is_loaded()] manage handles
#'   that keep an index loaded between searches.
#' * [annoy_knn()] gives the neighbours of every row of a matrix in one call.
#' * [annoy_recall()] measures how many of the true neighbours a search finds.
#'
#' See `vignette("torvinex")` for a file-backed workflow.
#'
#' @keywords internal
#' @useDynLib torvinex, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
