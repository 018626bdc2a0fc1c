## ---- include = FALSE---------------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 6, fig.height = 4.5)
# The UMAP picture needs the suggested package uwot, the clustering igraph
# and Debian's package dataset-fashion-mnist.
has_uwot <- requireNamespace("uwot", quietly = TRUE)
has_igraph <- requireNamespace("igraph", quietly = TRUE)
fashion_dir <- "/usr/share/datasets/fashion-mnist"
has_fashion <- file.exists(file.path(fashion_dir, "t10k-images-idx3-ubyte.gz"))
# Files live in this session's temporary directory; printed paths show it as
# <tempdir> so that the output reads the same wherever it was rendered.
local({
  print_output <- knitr::knit_hooks$get("output")
  knitr::knit_hooks$set(output = function(x, options) {
    print_output(gsub(normalizePath(tempdir()), "<tempdir>", x, fixed = TRUE), options)
  })
})


## ----data---------------------------------------------------------------------
library(torvinex)
library(bigmemory)

work <- file.path(tempdir(), "torvinex-vignette")
dir.create(work, showWarnings = FALSE)

set.seed(1)
n <- 10000
centres <- matrix(rnorm(20 * 16, sd = 10), 20, 16)
x <- filebacked.big.matrix(n, 16, type = "double", backingfile = "points.bin",
                           descriptorfile = "points.desc", backingpath = work)
x[, ] <- centres[sample.int(20, n, replace = TRUE), ] + rnorm(n * 16)


## ----build--------------------------------------------------------------------
index_path <- file.path(work, "points.ann")
index <- annoy_build(file.path(work, "points.desc"), index_path,
                     metric = "euclidean", n_trees = 20)
index
readLines(paste0(index_path, ".meta"))


## ----reopen-------------------------------------------------------------------
rm(x, index)
index <- annoy_index(file.path(work, "points.ann"))
x <- attach.big.matrix(file.path(work, "points.desc"))
dim(x)


## ----search-------------------------------------------------------------------
k <- 10
nn <- filebacked.big.matrix(n, k, type = "integer", backingfile = "nn.bin",
                            descriptorfile = "nn.desc", backingpath = work)
dist <- filebacked.big.matrix(n, k, type = "double", backingfile = "dist.bin",
                              descriptorfile = "dist.desc", backingpath = work)
handle <- annoy_open(index)
handle
annoy_search(handle, k = k, index_out = nn, distance_out = dist)
nn[1:3, 1:5]
round(dist[1:3, 1:5], 3)


## ----query--------------------------------------------------------------------
found <- annoy_search(handle, x[1:2, ] + 0.1, k = 3)
found$index
annoy_close(handle)


## ----recall-------------------------------------------------------------------
new_rows <- centres[sample.int(20, 500, replace = TRUE), ] + rnorm(500 * 16)
annoy_recall(index, x, query = new_rows, k = k)
annoy_recall(index, x, query = new_rows, k = k, ef = 10)


## ----tune---------------------------------------------------------------------
tuning <- annoy_tune(index, x, new_rows, k = k, target = 0.99)
tuning


## ----tune-plot, fig.alt = "Recall against microseconds per query for doubling ef."----
plot(tuning)


## ----tune-forest--------------------------------------------------------------
quick <- annoy_build(x, file.path(work, "quick.ann"), n_trees = 5, seed = 1, graph = FALSE)
forest <- annoy_tune(quick, x, new_rows, k = k, target = 0.95)
forest


## ----rings--------------------------------------------------------------------
set.seed(2)
ring <- function(n, centre) {
  plane <- qr.Q(qr(matrix(rnorm(12 * 2), 12, 2)))
  angle <- runif(n, 0, 2 * pi)
  circle <- cbind(cos(angle), sin(angle)) %*% t(plane)
  circle + matrix(centre, n, 12, byrow = TRUE) + rnorm(n * 12, sd = 0.2)
}
rings <- do.call(rbind, lapply(1:4, function(i) ring(500, rnorm(12, sd = 1.5))))
ring_of <- rep(1:4, each = 500)
ring_nn <- annoy_knn(rings, k = 15, n_trees = 20, seed = 1)


## ----umap, eval = has_uwot, fig.alt = "UMAP layout of the four rings, coloured by ring."----
uwot_nn <- as_uwot_nn(ring_nn)
set.seed(1)
layout <- uwot::umap(NULL, nn_method = uwot_nn, n_epochs = 300, verbose = FALSE)
plot(layout, col = hcl.colors(4, "Dark 3")[ring_of], pch = 20, cex = 0.5, asp = 1,
     xlab = "UMAP 1", ylab = "UMAP 2", main = "Four rings, laid out from their neighbours")


## ----graph--------------------------------------------------------------------
graph <- annoy_graph(ring_nn, symmetric = "union", weights = "umap")
dim(graph)
summary(Matrix::rowSums(graph > 0))


## This section reads Fashion-MNIST from Debian's package

## `dataset-fashion-mnist` (`apt-get install dataset-fashion-mnist`), which was

## not installed where this vignette was built, and uses the suggested package

## igraph: the code below is shown without its results.


## ----fashion-read, eval = has_fashion-----------------------------------------
read_idx <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  magic <- readBin(con, "integer", 1, size = 4, endian = "big")
  dims <- readBin(con, "integer", magic %% 256, size = 4, endian = "big")
  values <- as.integer(readBin(con, "raw", prod(dims)))
  if (length(dims) == 1) values else matrix(values, dims[1], prod(dims[-1]), byrow = TRUE)
}
images <- read_idx(file.path(fashion_dir, "t10k-images-idx3-ubyte.gz"))
labels <- read_idx(file.path(fashion_dir, "t10k-labels-idx1-ubyte.gz"))
dim(images)
fashion_nn <- annoy_knn(images, k = 15, n_trees = 20, seed = 1, n_threads = 2)


## ----fashion-cluster, eval = has_fashion && has_igraph------------------------
adjusted_rand <- function(a, b) {
  pairs <- function(n) n * (n - 1) / 2
  counts <- table(a, b)
  both <- sum(pairs(counts))
  rows <- sum(pairs(rowSums(counts)))
  columns <- sum(pairs(colSums(counts)))
  expected <- rows * columns / pairs(length(a))
  (both - expected) / ((rows + columns) / 2 - expected)
}
louvain <- function(weights) {
  graph <- annoy_graph(fashion_nn, symmetric = "union", weights = weights)
  g <- igraph::graph_from_adjacency_matrix(graph, mode = "undirected", weighted = TRUE)
  set.seed(1)
  igraph::membership(igraph::cluster_louvain(g))
}
weightings <- c("umap", "snn_rank", "distance")
clusters <- lapply(setNames(weightings, weightings), louvain)
data.frame(clusters = sapply(clusters, max),
           adjusted_rand = round(sapply(clusters, adjusted_rand, labels), 3))


## ----fashion-table, eval = has_fashion && has_igraph--------------------------
kinds <- c("T-shirt/top", "Trouser", "Pullover", "Dress", "Coat", "Sandal", "Shirt",
           "Sneaker", "Bag", "Ankle boot")
table(cluster = clusters$umap, kind = factor(kinds[labels + 1], levels = kinds))


## ----threads------------------------------------------------------------------
all_nn <- annoy_knn(x, k = k, seed = 1, n_threads = 2)
dim(all_nn$index)
attr(all_nn, "refinement")


## ----forest-only--------------------------------------------------------------
forest_nn <- annoy_knn(x, k = k, seed = 1, n_threads = 2, refine = FALSE)
dim(forest_nn$index)


## ----scale-search, eval = FALSE-----------------------------------------------
## search_all <- function(index, nn_desc, dist_desc, k = 10) {
##   annoy_search(index, k = k, index_out = nn_desc, distance_out = dist_desc,
##                parallel = TRUE)
## }


## ----scale-laptop, eval = FALSE-----------------------------------------------
## options(socketOptions = "no-delay")   # before the plan: its sockets send each call at once
## future::plan(future::multisession, workers = 2)
## search_all(index, file.path(work, "nn.desc"), file.path(work, "dist.desc"))


## ----scale-cluster, eval = FALSE----------------------------------------------
## shared <- "/shared/project"   # mounted at the same path on every machine
## options(torvinex.scratch_dir = file.path(shared, "scratch"),
##         socketOptions = "no-delay")
## future::plan(future::cluster, workers = c("node1", "node2", "node3", "node4"))
## index <- annoy_index(file.path(shared, "points.ann"))
## search_all(index, file.path(shared, "nn.desc"), file.path(shared, "dist.desc"))


## ----shards-build, eval = FALSE-----------------------------------------------
## rows <- attach.big.matrix(file.path(shared, "points.desc"))   # file-backed, 10^8 rows
## index <- annoy_build(rows, file.path(shared, "points.ann"), max_memory = "2GB", seed = 1)
## index                                   # its shards and their rows
## found <- annoy_search(index, queries, k = 10)   # row numbers across all shards
## nn <- annoy_knn(rows, k = 15, max_memory = "2GB",
##                 index_out = file.path(shared, "nn.desc"))
## nn <- annoy_knn(index, k = 15)                  # the same, from the index built
## index <- annoy_add_rows(index, new_rows)        # a new shard; rows numbered on


## ----shards-cluster, eval = FALSE---------------------------------------------
## options(torvinex.scratch_dir = file.path(shared, "scratch"),
##         socketOptions = "no-delay")   # before the plan: its sockets send at once
## future::plan(future::cluster, workers = c("node1", "node2", "node3", "node4"))
## index <- annoy_build(rows, file.path(shared, "points.ann"), shards = 16, seed = 1,
##                      parallel = TRUE)
## found <- annoy_search(index, queries, k = 10, parallel = TRUE)
## found <- annoy_search(index, more_queries, k = 10, parallel = TRUE)   # shards stay loaded
## nn <- annoy_knn(rows, k = 15, shards = 16, parallel = TRUE,
##                 tmpdir = file.path(shared, "scratch"))              # every row, on the workers


## ----shards-batchtools, eval = FALSE------------------------------------------
## future::plan(future.batchtools::batchtools_slurm, workers = 16,
##              resources = list(ncpus = 1, memory = 4096, walltime = 3600))
## index <- annoy_build(rows, file.path(shared, "points.ann"), shards = 16, seed = 1,
##                      parallel = TRUE)


## ----knn----------------------------------------------------------------------
small <- annoy_knn(x[1:500, ], k = 5, n_trees = 10, seed = 1)
head(small$index, 3)
annoy_knn(x[1:500, ], k = 5, n_trees = 10, seed = 1, subset = 1:3)$index


## ----cleanup, include = FALSE-------------------------------------------------
rm(x, nn, dist, handle, quick)
invisible(gc())
annoy_delete(index)
unlink(work, recursive = TRUE)

