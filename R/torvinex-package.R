#' torvinex: approximate nearest neighbours for big.matrix data
#'
#' Builds Annoy indexes from `big.matrix` objects by streaming their rows
#' into an index file, and searches them once or through loaded handles.
#'
#' @keywords internal
#' @useDynLib torvinex, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
