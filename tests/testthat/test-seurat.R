# The Seurat hand-off: neighbours as a SeuratObject Neighbor for RunUMAP()
# and a kNN graph as a Graph for FindClusters().

# Points around four centres far apart, labelled by centre, and their
# neighbours.
local_seurat_fixture <- function(n = 120, k = 10) {
  withr::with_seed(8, {
    centres <- matrix(rnorm(4 * 5, sd = 30), 4, 5)
    label <- rep_len(1:4, n)
    x <- centres[label, ] + matrix(rnorm(n * 5), n, 5)
  })
  list(x = x, label = label, nn = annoy_knn(x, k = k, seed = 1))
}

test_that("a Neighbor lists each cell first, then its neighbours, under the cells' names", {
  skip_if_not_installed("SeuratObject")
  fixture <- local_seurat_fixture(n = 40, k = 4)
  nn <- fixture$nn
  cells <- paste0("c", 1:40)
  neighbor <- as_seurat_neighbor(nn, cells = cells)
  expect_s4_class(neighbor, "Neighbor")
  expect_identical(SeuratObject::Cells(neighbor), cells)
  expect_identical(unname(SeuratObject::Indices(neighbor)), cbind(1:40, nn$index))
  expect_identical(rownames(SeuratObject::Indices(neighbor)), cells)
  expect_identical(unname(SeuratObject::Distances(neighbor)), cbind(0, nn$distance))
  # Outputs of a big.matrix, read by blocks, give the same.
  outputs <- list(index = bigmemory::as.big.matrix(nn$index, type = "integer", shared = FALSE),
                  distance = bigmemory::as.big.matrix(nn$distance, shared = FALSE))
  expect_identical(as_seurat_neighbor(outputs, cells = cells, block_size = 7)@nn.idx,
                   neighbor@nn.idx)
  # Without names, the row names of the result, else the row numbers.
  expect_identical(SeuratObject::Cells(as_seurat_neighbor(nn)), as.character(1:40))
  named <- nn
  rownames(named$index) <- cells
  expect_identical(SeuratObject::Cells(as_seurat_neighbor(named)), cells)
  for (bad in list(cells[-1], rep("a", 40), 1:40)) {
    expect_error(as_seurat_neighbor(nn, cells = bad), "`cells` must be 40 distinct names")
  }
})

test_that("a Graph keeps the weights under the cells' names", {
  skip_if_not_installed("SeuratObject")
  fixture <- local_seurat_fixture(n = 40, k = 4)
  weights <- annoy_graph(fixture$nn, symmetric = "union", weights = "umap")
  graph <- as_seurat_graph(weights, cells = paste0("c", 1:40), assay = "RNA")
  expect_s4_class(graph, "Graph")
  expect_identical(dimnames(graph), list(paste0("c", 1:40), paste0("c", 1:40)))
  expect_identical(SeuratObject::DefaultAssay(graph), "RNA")
  expect_identical(unname(as.matrix(graph)), unname(as.matrix(weights)))
  # A symmetric or pattern matrix becomes a general one of the same entries.
  expect_identical(unname(as.matrix(as_seurat_graph(Matrix::forceSymmetric(weights)))),
                   unname(as.matrix(Matrix::forceSymmetric(weights))))
  expect_error(as_seurat_graph(weights[, -1]), "`graph` must be a square sparse matrix")
})

test_that("Seurat lays out the Neighbor and clusters the Graph", {
  skip_if_not_installed("Seurat")
  skip_if_not_installed("uwot")
  # Seurat's notice of its default UMAP method, once a session.
  withr::local_options(Seurat.warn.umap.uwot = FALSE)
  fixture <- local_seurat_fixture()
  cells <- paste0("cell", seq_along(fixture$label))
  neighbor <- as_seurat_neighbor(fixture$nn, cells = cells)
  graph <- as_seurat_graph(annoy_graph(fixture$nn, weights = "snn_jaccard"), cells = cells,
                           assay = "RNA")
  # On their own ...
  umap <- Seurat::RunUMAP(neighbor, reduction.model = NULL, assay = "RNA", n.epochs = 20,
                          verbose = FALSE)
  expect_identical(dim(SeuratObject::Embeddings(umap)), c(120L, 2L))
  expect_identical(rownames(SeuratObject::Embeddings(umap)), cells)
  clusters <- Seurat::FindClusters(graph, verbose = FALSE)[[1]]
  # ... or in a Seurat object of those cells.
  counts <- Matrix::Matrix(1, 3, 120, sparse = TRUE, dimnames = list(c("g1", "g2", "g3"), cells))
  object <- suppressWarnings(SeuratObject::CreateSeuratObject(counts))
  object[["torvinex.nn"]] <- neighbor
  object[["torvinex.snn"]] <- graph
  object <- Seurat::RunUMAP(object, nn.name = "torvinex.nn", n.epochs = 20, verbose = FALSE)
  expect_identical(dim(SeuratObject::Embeddings(object, "umap")), c(120L, 2L))
  object <- Seurat::FindClusters(object, graph.name = "torvinex.snn", verbose = FALSE)
  expect_identical(unname(SeuratObject::Idents(object)), unname(clusters))
  # One cluster per centre.
  expect_identical(nlevels(clusters), 4L)
  expect_identical(nrow(unique(cbind(as.integer(clusters), fixture$label))), 4L)
})
