# The whole job on data made here: a file-backed big.matrix of 200,000
# clustered rows in 32 columns (clusters in an 8-dimensional space, embedded
# with a little noise, as real features often are), an index built from it, the 10 nearest
# neighbours of every row written into file-backed outputs, and the recall
# of a sample against an exact search. Prints what was found and the time of
# each step, with the progress of the long ones (on the console as a bar,
# in a log as a line every tenth); the files are removed at the end.
suppressPackageStartupMessages({
  library(bigmemory)
  library(torvinex)
})

n <- 200000L
n_dim <- 32L
n_centres <- 200L
n_latent <- 8L
k <- 10L
n_trees <- 50L

work <- tempfile("torvinex-demo-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

timed <- function(label, expr) {
  started <- Sys.time()
  value <- force(expr)
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  cat(sprintf("%-44s %7.2f s\n", label, seconds))
  invisible(value)
}

set.seed(2024)
cat(sprintf("torvinex %s demo in %s\n\n", packageVersion("torvinex"), work))

x <- timed(sprintf("Make %d x %d file-backed data", n, n_dim), {
  x <- filebacked.big.matrix(n, n_dim, type = "double", backingfile = "points.bin",
                             descriptorfile = "points.desc", backingpath = work)
  centres <- matrix(rnorm(n_centres * n_latent, sd = 6), n_centres, n_latent)
  embedding <- matrix(rnorm(n_latent * n_dim), n_latent, n_dim) / sqrt(n_latent)
  # Filled in slices, as data too large for memory would be.
  cli::cli_progress_bar("Making the data", total = n)
  for (first in seq(1L, n, by = 20000L)) {
    rows <- first:min(first + 19999L, n)
    latent <- centres[sample.int(n_centres, length(rows), replace = TRUE), ] +
      matrix(rnorm(length(rows) * n_latent), length(rows), n_latent)
    x[rows, ] <- latent %*% embedding +
      matrix(rnorm(length(rows) * n_dim, sd = 0.05), length(rows), n_dim)
    cli::cli_progress_update(inc = length(rows))
  }
  cli::cli_progress_done()
  flush(x)
  x
})

index_path <- file.path(work, "points.ann")
index <- timed(sprintf("Build the index (%d trees)", n_trees),
               annoy_build(file.path(work, "points.desc"), index_path, metric = "euclidean",
                           n_trees = n_trees, verbose = TRUE))

nn <- filebacked.big.matrix(n, k, type = "integer", backingfile = "nn.bin",
                            descriptorfile = "nn.desc", backingpath = work)
dist <- filebacked.big.matrix(n, k, type = "double", backingfile = "dist.bin",
                              descriptorfile = "dist.desc", backingpath = work)
timed(sprintf("Find the %d nearest neighbours of every row", k),
      annoy_search(index, k = k, index_out = nn, distance_out = dist, verbose = TRUE))

recall <- timed("Recall of 200 rows against an exact search",
                annoy_recall(index, x, k = k, n_sample = 200))

cat("\nIndex\n")
print(index)
cat(sprintf("\nn_ref %d, n_dim %d, index file %s (%s bytes)\n", index$n_ref, index$n_dim,
            basename(index$path), format(file.size(index$path), big.mark = ",")))
cat("\nNeighbours of the first rows (row numbers, nearest first)\n")
print(nn[1:5, ])
cat("\nTheir distances\n")
print(round(dist[1:5, ], 3))
cat("\n")
print(recall)
