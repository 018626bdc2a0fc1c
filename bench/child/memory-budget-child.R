# Runs one job with a memory budget in a fresh R process and prints the
# growth of its peak resident size over its resident size just before the
# call (VmHWM reset to VmRSS once the data are made and their pages given
# back). Run by bench/memory-budget.R:
#   Rscript bench/child/memory-budget-child.R JOB ROWS COLS TYPE LAYOUT OUTPUTS BUDGET DIR
# JOB: build, knn, knn_workers (annoy_knn() on 2 local `cluster` workers,
# whose growth is printed too) or knn_recall; TYPE: double or float; LAYOUT:
# memory, separated or file (a file-backed matrix in DIR); OUTPUTS: none or
# file.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..",
                 "common.R"))

args <- bench_args
job <- args[1]
n <- as.numeric(args[2])
d <- as.integer(args[3])
type <- args[4]
layout <- args[5]
outputs <- args[6]
budget <- args[7]
dir <- args[8]

x <- switch(layout,
  memory = big.matrix(n, d, type = type),
  separated = big.matrix(n, d, type = type, separated = TRUE),
  file = filebacked.big.matrix(n, d, type = type, backingfile = "x.bin", descriptorfile = "x.desc",
                               backingpath = dir))
set.seed(1)
centres <- matrix(rnorm(100 * d, sd = 2), 100, d)
for (first in seq(1, n, by = 50000)) {
  rows <- first:min(n, first + 49999)
  x[rows, ] <- centres[sample.int(100, length(rows), TRUE), , drop = FALSE] +
    matrix(rnorm(length(rows) * d), length(rows), d)
}
rm(centres, rows)
k <- 10L
index_out <- distance_out <- NULL
if (outputs == "file") {
  index_out <- filebacked.big.matrix(n, k, type = "integer", backingfile = "i.bin",
                                     descriptorfile = "i.desc", backingpath = dir)
  distance_out <- filebacked.big.matrix(n, k, type = "double", backingfile = "d.bin",
                                        descriptorfile = "d.desc", backingpath = dir)
}
knn <- if (job == "knn_recall") {
  annoy_knn(x, k = k, max_memory = budget, index_out = index_out, distance_out = distance_out,
            tmpdir = dir, seed = 1)
}
workers <- NULL
if (job == "knn_workers") {
  cluster <- parallelly::makeClusterPSOCK(2L, autoStop = TRUE)
  future::plan(future::cluster, workers = cluster)
  workers <- unlist(parallel::clusterEvalQ(cluster, {
    suppressPackageStartupMessages(library(torvinex))
    invisible(gc())
    Sys.getpid()
  }))
}
# A memory figure (kB) of process `pid`, from its status file.
status_kb <- function(pid, field) {
  line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%s/status", pid)), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
for (m in list(x, index_out, distance_out)) torvinex:::release_pages(m)
invisible(gc())
for (pid in workers) writeLines("5", sprintf("/proc/%s/clear_refs", pid))
worker_base <- vapply(workers, status_kb, numeric(1), field = "VmRSS")
writeLines("5", "/proc/self/clear_refs")
before <- memory_status()
started <- Sys.time()
invisible(switch(job,
  build = annoy_build(x, file.path(dir, "index.ann"), max_memory = budget, seed = 1),
  knn = annoy_knn(x, k = k, max_memory = budget, index_out = index_out,
                  distance_out = distance_out, tmpdir = dir, seed = 1),
  knn_workers = annoy_knn(x, k = k, max_memory = budget, index_out = index_out,
                          distance_out = distance_out, tmpdir = dir, seed = 1, parallel = TRUE),
  knn_recall = annoy_knn_recall(knn, x, n_sample = 100)))
seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
after <- memory_status()
worker_growth <- vapply(workers, status_kb, numeric(1), field = "VmHWM") - worker_base
if (length(workers)) cat(sprintf("worker_growth_mb %.1f\n", max(worker_growth) / 1024))
cat(sprintf("growth_mb %.1f\nseconds %.1f\n", (after[["VmHWM"]] - before[["VmRSS"]]) / 1024,
            seconds))
