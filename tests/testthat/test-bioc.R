# The Bioconductor hand-off: TorvinexParam() through BiocNeighbors' kNN
# generics, and the scran, bluster and scater calls that take it as their
# BNPARAM.

# Points around four centres far apart, labelled by centre, with row names.
separated_points <- function(n = 160, n_dim = 6, seed = 4) {
  withr::with_seed(seed, {
    centres <- matrix(rnorm(4 * n_dim, sd = 30), 4, n_dim)
    label <- rep_len(1:4, n)
    x <- centres[label, , drop = FALSE] + matrix(rnorm(n * n_dim), n, n_dim)
    rownames(x) <- paste0("cell", seq_len(n))
    list(x = x, label = label)
  })
}

test_that("findKNN() and queryKNN() give annoy_knn()'s and annoy_search()'s neighbours", {
  skip_if_not_installed("BiocNeighbors")
  x <- separated_points()$x
  dir <- withr::local_tempdir("bioc-")
  param <- TorvinexParam(seed = 7, ef = 50, tmpdir = dir)
  expected <- annoy_knn(x, k = 6, seed = 7)
  found <- BiocNeighbors::findKNN(x, k = 6, BNPARAM = param)
  expect_identical(found, expected[c("index", "distance")])
  # The same from a big.matrix of the rows.
  expect_identical(BiocNeighbors::findKNN(bigmemory::as.big.matrix(x), k = 6, BNPARAM = param),
                   found)

  # An index of buildIndex() searched as annoy_search() searches one of annoy_build().
  reference <- annoy_build(x, file.path(dir, "reference.ann"), seed = 7)
  index <- BiocNeighbors::buildIndex(x, BNPARAM = param)
  expect_identical(dim(index), dim(x))
  self <- annoy_search(reference, k = 6, method = "graph", ef = 50)
  expect_identical(BiocNeighbors::findKNN(BNINDEX = index, k = 6), self)
  query <- x[c(3, 90, 41), ] + 0.25
  queried <- annoy_search(reference, query, k = 6, ef = 50)
  expect_identical(BiocNeighbors::queryKNN(BNINDEX = index, query = query, k = 6), queried)
  expect_identical(BiocNeighbors::queryKNN(x, query, k = 6, BNPARAM = param), queried)
  expect_identical(BiocNeighbors::queryKNN(BNINDEX = index, query = t(query), k = 6,
                                           transposed = TRUE), queried)
})

test_that("subset, last, get.index and get.distance select as in BiocNeighbors", {
  skip_if_not_installed("BiocNeighbors")
  x <- separated_points()$x
  dir <- withr::local_tempdir("bioc-")
  param <- TorvinexParam(seed = 2, tmpdir = dir)
  index <- BiocNeighbors::buildIndex(x, BNPARAM = param)
  all <- BiocNeighbors::findKNN(BNINDEX = index, k = 5)
  rows <- c(30, 2, 77)
  chosen <- list(index = all$index[rows, 4:5], distance = all$distance[rows, 4:5])
  subsets <- list(rows, paste0("cell", rows))
  for (subset in subsets) {
    expect_identical(BiocNeighbors::findKNN(BNINDEX = index, k = 5, subset = subset, last = 2),
                     chosen)
  }
  ordered <- sort(rows)
  expect_identical(BiocNeighbors::findKNN(BNINDEX = index, k = 5, last = 2, get.distance = FALSE,
                                          subset = seq_len(nrow(x)) %in% rows),
                   list(index = all$index[ordered, 4:5]))
  expect_identical(BiocNeighbors::queryKNN(BNINDEX = index, query = x, k = 5, subset = rev(rows),
                                           get.index = FALSE),
                   list(distance = BiocNeighbors::queryKNN(BNINDEX = index, query = x[rev(rows), ],
                                                           k = 5)$distance))
})

test_that("the distances are BiocNeighbors' own, the neighbours the exact ones", {
  skip_if_not_installed("BiocNeighbors")
  # Around the origin, so that angles between rows are not all small.
  x <- withr::with_seed(6, matrix(rnorm(120 * 6), 120, 6))
  dir <- withr::local_tempdir("bioc-")
  cases <- list(c("euclidean", "Euclidean"), c("manhattan", "Manhattan"), c("angular", "Cosine"))
  for (case in cases) {
    param <- TorvinexParam(metric = case[1], seed = 3, tmpdir = dir)
    expect_identical(BiocNeighbors::bndistance(param), case[2])
    exact <- BiocNeighbors::findKNN(x, k = 8, BNPARAM = BiocNeighbors::ExhaustiveParam(
      distance = case[2]))
    found <- BiocNeighbors::findKNN(x, k = 8, BNPARAM = param)
    expect_identical(found$index, exact$index, info = case[1])
    expect_equal(found$distance, exact$distance, tolerance = 1e-5, info = case[1])
  }
})

test_that("the index file goes with the index object; one-call searches leave none", {
  skip_if_not_installed("BiocNeighbors")
  x <- separated_points(n = 60)$x
  dir <- withr::local_tempdir("bioc-")
  param <- TorvinexParam(seed = 1, tmpdir = dir)
  BiocNeighbors::findKNN(x, k = 3, BNPARAM = param)
  BiocNeighbors::queryKNN(x, x[1:2, ], k = 3, BNPARAM = param)
  expect_identical(list.files(dir), character())
  index <- BiocNeighbors::buildIndex(x, BNPARAM = param)
  copy <- index
  expect_true(length(list.files(dir)) > 0)
  rm(index)
  invisible(gc())
  expect_true(length(list.files(dir)) > 0)
  expect_output(show(copy), "class: TorvinexIndex\ndim: 60 6")
  rm(copy)
  invisible(gc())
  expect_identical(list.files(dir), character())
})

test_that("BiocNeighbors' arguments are checked as BiocNeighbors checks them", {
  skip_if_not_installed("BiocNeighbors")
  x <- separated_points(n = 20)$x
  dir <- withr::local_tempdir("bioc-")
  param <- TorvinexParam(seed = 1, tmpdir = dir)
  expect_warning(capped <- BiocNeighbors::findKNN(x, k = 40, BNPARAM = param),
                 "'k' capped at the number of observations minus 1")
  expect_identical(dim(capped$index), c(20L, 19L))
  expect_error(BiocNeighbors::findKNN(x, k = 3, BNPARAM = param, exact = TRUE),
               "does not use `exact`")
  expect_error(BiocNeighbors::findKNN(x, k = 3, BNPARAM = param, subset = 0),
               "`subset` must hold row numbers")
  expect_error(BiocNeighbors::findKNN(x, k = 3, BNPARAM = param, subset = "cell99"),
               "`subset` names rows that do not exist: cell99")
  expect_error(TorvinexParam(metric = "Euclidean"), "`metric` must be one of .*did you mean \"euclidean\"")
  expect_error(TorvinexParam(ef = 0), "`ef`")
})

test_that("scran, bluster and scater use torvinex as their BNPARAM", {
  skip_if_not_installed("BiocNeighbors")
  skip_if_not_installed("scran")
  skip_if_not_installed("bluster")
  skip_if_not_installed("SingleCellExperiment")
  points <- separated_points(n = 200, n_dim = 10)
  dir <- withr::local_tempdir("bioc-")
  param <- TorvinexParam(seed = 5, tmpdir = dir)
  sce <- SingleCellExperiment::SingleCellExperiment(
    assays = list(logcounts = matrix(0, 5, 200, dimnames = list(NULL, rownames(points$x)))),
    reducedDims = list(PCA = points$x))
  graph <- scran::buildSNNGraph(sce, use.dimred = "PCA", k = 10, BNPARAM = param)
  exact <- scran::buildSNNGraph(sce, use.dimred = "PCA", k = 10,
                                BNPARAM = BiocNeighbors::ExhaustiveParam())
  expect_identical(igraph::vcount(graph), 200L)
  weights <- function(g) igraph::as_adjacency_matrix(g, attr = "weight", sparse = TRUE)
  expect_identical(weights(graph), weights(exact))
  # Each centre's points make one community.
  communities <- igraph::membership(igraph::cluster_louvain(graph))
  expect_identical(nrow(unique(cbind(communities, points$label))), 4L)

  expect_identical(weights(bluster::makeSNNGraph(points$x, k = 10, BNPARAM = param)),
                   weights(exact))

  skip_if_not_installed("scater")
  skip_if_not_installed("uwot")
  laid_out <- scater::runUMAP(sce, dimred = "PCA", external_neighbors = TRUE, n_neighbors = 10,
                              BNPARAM = param, n_epochs = 20)
  expect_identical(dim(SingleCellExperiment::reducedDim(laid_out, "UMAP")), c(200L, 2L))
})

test_that("torvinex loads without BiocNeighbors and serves it in any load order", {
  skip_if_not_installed("BiocNeighbors")
  # Each order in a fresh R process: what it prints is whether BiocNeighbors
  # was loaded with torvinex alone, then the neighbours' shape.
  orders <- list(
    torvinex_first = c("library(torvinex)", "loaded <- isNamespaceLoaded('BiocNeighbors')",
                       "library(BiocNeighbors)"),
    bioc_first = c("library(BiocNeighbors)", "library(torvinex)", "loaded <- NA"),
    param_loads_it = c("library(torvinex)", "loaded <- isNamespaceLoaded('BiocNeighbors')"))
  for (name in names(orders)) {
    shown <- system2(file.path(R.home("bin"), "Rscript"),
                     c("-e", shQuote(paste(c(
                       "suppressMessages({", orders[[name]], "})",
                       "x <- matrix(rnorm(600), 60, 10)",
                       "nn <- BiocNeighbors::findKNN(x, k = 4, BNPARAM = TorvinexParam(seed = 1))",
                       "cat(loaded, dim(nn$index), '\\n')"), collapse = "; "))),
                     stdout = TRUE, stderr = TRUE)
    expect_identical(trimws(tail(shown, 1)),
                     if (name == "bioc_first") "NA 60 4" else "FALSE 60 4", info = name)
  }
})
