# One side of search-order.R: with the torvinex in library LIB first on the
# path, builds the index of the rows (when asked) or times searches of the
# first M query rows for each M and thread count, best of R, printing
# "time M THREADS MICROSECONDS_A_QUERY" lines.
# Usage: Rscript bench/child/search-order-child.R LIB DIR build|search REPS
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(torvinex))
dir <- args[2]
path <- file.path(dir, "index.ann")
if (args[3] == "build") {
  x <- readRDS(file.path(dir, "rows.rds"))
  annoy_build(x, path, n_trees = 5, graph = TRUE, seed = 1, n_threads = 2)
  quit(save = "no")
}
reps <- as.integer(args[4])
query <- readRDS(file.path(dir, "query.rds"))
handle <- annoy_open(path, prefault = TRUE)
for (m in unique(pmin(c(1000L, 10000L, 65536L, nrow(query)), nrow(query)))) {
  rows <- query[seq_len(m), , drop = FALSE]
  for (threads in 1:2) {
    seconds <- min(replicate(reps, system.time(
      annoy_search(handle, rows, k = 15, ef = 20, n_threads = threads))[["elapsed"]]))
    cat("time", m, threads, 1e6 * seconds / m, "\n")
  }
}
annoy_close(handle)
