#' torvinex: approximate nearest neighbours for big.matrix data
#'
#' Builds Annoy indexes from `big.matrix` objects by streaming their rows
#' into an index file, and searches them once or through loaded handles.
#'
#' The functions:
#' * [annoy_build()] writes an index file and its record from a matrix, and
#'   by default a search graph beside it ([annoy_add_graph()] adds one to an
#'   existing index); [annoy_index()] re-creates the index object from the
#'   file in a later session (or adopts a file built elsewhere);
#'   [annoy_verify()] checks every byte of the file against its record;
#'   [annoy_delete()] removes an index with its record, graph, lock and
#'   other companions.
#' * [annoy_search()] finds neighbours of query rows, or of every indexed row;
#'   [annoy_open()], [annoy_close()] and [annoy_is_loaded()] manage handles
#'   that keep an index loaded between searches.
#' * [annoy_knn()] gives the neighbours of every row of a matrix in one call.
#' * [annoy_refine()] improves a graph of every row's neighbours by
#'   neighbour-of-neighbour joins over the indexed rows.
#' * [annoy_recall()] measures how many of the true neighbours a search finds,
#'   and [annoy_knn_recall()] how many a kNN result holds; [annoy_tune()]
#'   measures it over a grid of the graph's `ef` (or the
#'   forest's `search_k`) to choose one for a target recall.
#' * [as_uwot_nn()] hands the neighbours to uwot; [annoy_graph()] turns them
#'   into a sparse graph, weighted for clustering or by distance;
#'   [as_seurat_neighbor()] and [as_seurat_graph()] hand both to Seurat.
#' * [TorvinexParam()] makes Bioconductor's neighbour searches (those of
#'   BiocNeighbors 1.x, and so of scran, scater and bluster) search with
#'   torvinex.
#' * `print()` and `format()` show index objects, handles, recall and tuning
#'   results, and `plot()` draws a tuning's recall against its time (see
#'   [annoy-print]).
#'
#' See `vignette("torvinex")` for a file-backed workflow, pictures of the
#' results, a clustering, and searches spread over threads and workers.
#'
#' @section Progress:
#' With `verbose = TRUE`, long calls report their progress with cli's
#' progress bars, as messages (of class `torvinex_progress`), so
#' [suppressMessages()] silences them. Where the console redraws a line (a
#' terminal; [cli::is_dynamic_tty()]) one line is redrawn in place: the
#' label, a bar, the percent done, the rate and the time left, then a
#' spinner while the trees are built. Elsewhere, as in scripts and logs, a
#' line is written at each tenth of the rows, with the rate and the time
#' left, and every ten seconds of the tree step. Every call ends with a line
#' of the time it took. Lines fit the console width ([cli::console_width()],
#' or the option `cli.width`); nothing but that last line shows for calls
#' shorter than the option `cli.progress_show_after` (2 seconds by default),
#' and `options(cli.dynamic = TRUE)` or `FALSE` chooses between the two
#' displays.
#'
#' @examples
#' x <- matrix(rnorm(2000), 200, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 10, seed = 1)
#' annoy_search(index, x[1:2, ], k = 3)$index
#' annoy_recall(index, x, query = matrix(rnorm(200), 20, 10), k = 3)
#' annoy_delete(path)
#' @useDynLib torvinex, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
