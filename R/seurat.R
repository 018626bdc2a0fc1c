# The Seurat hand-off: neighbours as a SeuratObject `Neighbor` (for
# Seurat's RunUMAP()) and a sparse kNN graph as a `Graph` (for
# FindClusters()). SeuratObject is suggested, not imported, so its classes
# are looked up when a conversion is asked for.

#' Neighbours and graphs for Seurat
#'
#' `as_seurat_neighbor()` turns the neighbours of every row, found by
#' [annoy_knn()] or by [annoy_search()] without a query, into a
#' SeuratObject `Neighbor`, which `Seurat::RunUMAP()` lays out (as
#' `Seurat::FindNeighbors(return.neighbor = TRUE)` makes them): each row
#' lists itself first, at distance 0, then its neighbours, as for
#' [as_uwot_nn()] (a result that leaves each row out gains that column, so
#' `k` neighbours become `k + 1`). `as_seurat_graph()` turns a sparse kNN
#' graph of [annoy_graph()] into a SeuratObject `Graph`, which
#' `Seurat::FindClusters()` clusters, its entries read as strengths.
#'
#' Seurat names every cell: `cells` gives the names, in the order of the
#' rows (the cells of a Seurat object are `colnames(object)`); `NULL` takes
#' the row names of `nn$index` or of `graph` when it has them, else the row
#' numbers. A `Neighbor` or `Graph` goes into a Seurat object of the same
#' cells with `object[["name"]] <- value`, and from there to
#' `Seurat::RunUMAP(object, nn.name = "name")` and
#' `Seurat::FindClusters(object, graph.name = "name")`. On its own, a
#' `Neighbor` is laid out by `Seurat::RunUMAP(neighbor, reduction.model =
#' NULL)` (Seurat 4's method for a `Neighbor` has no default for
#' `reduction.model`), and a `Graph` clustered by
#' `Seurat::FindClusters(graph)`.
#'
#' For `FindClusters()` give a symmetric graph of similarities, such as
#' `annoy_graph(nn, weights = "snn_jaccard")` (Seurat's own
#' shared-nearest-neighbour weights; Seurat drops those below 1/15,
#' `Matrix::drop0(graph, 1/15)`) or `weights = "umap"` with `symmetric =
#' "union"`; see "Clustering" in [annoy_graph()].
#'
#' @inheritParams as_uwot_nn
#' @param cells The cell names: a character vector with one distinct name
#'   for each row. `NULL` takes them as described above.
#' @param graph A square sparse matrix from [annoy_graph()] (any
#'   `Matrix` or ordinary matrix with one row and column per cell).
#' @param assay The Seurat assay the graph belongs to, or `NULL`.
#' @return `as_seurat_neighbor()`: a SeuratObject `Neighbor` with `nn.idx`,
#'   `nn.dist` and `cell.names`. `as_seurat_graph()`: a SeuratObject
#'   `Graph` with the cell names as its row and column names. Both need the
#'   package SeuratObject.
#' @seealso [as_uwot_nn()], [annoy_graph()], [TorvinexParam()].
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   x <- matrix(rnorm(3000), 300, 10)
#'   nn <- annoy_knn(x, k = 10, n_trees = 10, seed = 1)
#'   neighbor <- as_seurat_neighbor(nn)
#'   graph <- as_seurat_graph(annoy_graph(nn, weights = "snn_jaccard"))
#'   dim(graph)
#' }
#' @export
as_seurat_neighbor <- function(nn, cells = NULL, block_size = NULL, verbose = FALSE) {
  need_seurat_object("Neighbor")
  # Seurat gives uwot the neighbours alone, so as_uwot_nn()'s advice to do
  # so for rows of a big.matrix does not apply.
  lists <- withCallingHandlers(as_uwot_nn(nn, block_size = block_size, verbose = verbose),
                               torvinex_message = function(m) invokeRestart("muffleMessage"))
  cells <- seurat_cells(cells, nrow(lists$idx), row_names_or_null(nn$index))
  neighbor <- methods::getClass("Neighbor", where = asNamespace("SeuratObject"))
  methods::new(neighbor, nn.idx = lists$idx, nn.dist = lists$dist, cell.names = cells)
}

#' @rdname as_seurat_neighbor
#' @export
as_seurat_graph <- function(graph, cells = NULL, assay = NULL) {
  need_seurat_object("Graph")
  if (!(is.matrix(graph) || methods::is(graph, "Matrix")) || nrow(graph) != ncol(graph)) {
    abort("`graph` must be a square sparse matrix of annoy_graph(), one row and column per cell")
  }
  if (!is.null(assay)) check_string(assay, "assay")
  cells <- seurat_cells(cells, nrow(graph), rownames(graph))
  graph <- methods::as(methods::as(methods::as(graph, "CsparseMatrix"), "generalMatrix"),
                       "dMatrix")
  dimnames(graph) <- list(cells, cells)
  graph <- SeuratObject::as.Graph(graph)
  if (!is.null(assay)) graph@assay.used <- assay
  graph
}

# An error saying that making a Seurat `what` needs SeuratObject, when it is
# not installed.
need_seurat_object <- function(what) {
  if (!requireNamespace("SeuratObject", quietly = TRUE)) {
    abort("making a Seurat ", what, " needs the package SeuratObject; install it")
  }
}

# `cells` checked as `n` distinct names, or the names `found` (else the row
# numbers) when it is NULL.
seurat_cells <- function(cells, n, found) {
  if (is.null(cells)) cells <- found %||% as.character(seq_len(n))
  if (!is.character(cells) || length(cells) != n || anyNA(cells) || anyDuplicated(cells)) {
    abort("`cells` must be ", n, " distinct names, one for each row")
  }
  cells
}
