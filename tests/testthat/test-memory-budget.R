# A memory budget holds: each job runs in a child R process that makes its
# data, gives back the data's pages, resets its peak resident size (VmHWM) to
# its resident size then, runs the job and prints how far the peak rose over
# that baseline, which must stay within the budget. The shapes are small but
# awkward: many narrow rows, separated columns, wide rows, file-backed data
# and outputs, and two local workers, each of which holds the budget too.
# annoy_knn_recall() has no budget: a file-backed `x` must not stay resident
# (the case's bar is half the file's size).

skip_if(!file.exists("/proc/self/clear_refs"), "the peak resident size cannot be reset here")
skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")),
        "AddressSanitizer's shadow memory is counted as resident")

budget_child <- c(
  "args <- commandArgs(TRUE)",
  "suppressMessages({ library(bigmemory); library(torvinex) })",
  "options(bigmemory.typecast.warning = FALSE)",
  "job <- args[1]; n <- as.numeric(args[2]); d <- as.integer(args[3]); type <- args[4]",
  "layout <- args[5]; outputs <- args[6]; budget <- args[7]; dir <- args[8]",
  "made <- function(name, rows, cols, type) {",
  "  filebacked.big.matrix(rows, cols, type = type, backingpath = dir,",
  "                        backingfile = paste0(name, '.bin'), descriptorfile = paste0(name, '.desc'))",
  "}",
  "x <- switch(layout, file = made('x', n, d, type),",
  "            separated = big.matrix(n, d, type = type, separated = TRUE, shared = TRUE))",
  "set.seed(1)",
  "centres <- matrix(rnorm(50 * d, sd = 2), 50, d)",
  "for (first in seq(1, n, by = 20000)) {",
  "  rows <- first:min(n, first + 19999)",
  "  x[rows, ] <- centres[sample.int(50, length(rows), TRUE), , drop = FALSE] +",
  "    matrix(rnorm(length(rows) * d), length(rows), d)",
  "}",
  "index_out <- distance_out <- NULL",
  "if (outputs == 'file') {",
  "  index_out <- made('i', n, 10, 'integer')",
  "  distance_out <- made('d', n, 10, 'double')",
  "}",
  "knn <- if (job == 'knn_recall') annoy_knn(x, k = 10, seed = 1, index_out = made('i', n, 10, 'integer'))",
  "workers <- NULL",
  "if (job == 'knn_workers') {",
  "  cluster <- parallelly::makeClusterPSOCK(2L)",
  "  future::plan(future::cluster, workers = cluster)",
  "  workers <- unlist(parallel::clusterEvalQ(cluster, {",
  "    suppressMessages(library(torvinex)); invisible(gc()); Sys.getpid() }))",
  "}",
  "for (m in list(x, index_out, distance_out, knn$index)) torvinex:::release_pages(m)",
  "rm(centres, rows)",
  "invisible(gc())",
  "resident <- function(field, pid = 'self') {",
  "  status <- readLines(file.path('/proc', pid, 'status'))",
  "  as.numeric(gsub('[^0-9]', '', grep(paste0('^', field, ':'), status, value = TRUE))) * 1024",
  "}",
  "for (pid in c(workers, 'self')) writeLines('5', file.path('/proc', pid, 'clear_refs'))",
  "worker_before <- vapply(workers, resident, numeric(1), field = 'VmRSS')",
  "before <- resident('VmRSS')",
  "invisible(switch(job,",
  "  build = annoy_build(x, file.path(dir, 'index.ann'), max_memory = budget, seed = 1),",
  "  knn = annoy_knn(x, k = 10, max_memory = budget, index_out = index_out,",
  "                  distance_out = distance_out, tmpdir = dir, seed = 1),",
  "  knn_workers = annoy_knn(x, k = 10, max_memory = budget, index_out = index_out,",
  "                          distance_out = distance_out, tmpdir = dir, seed = 1,",
  "                          parallel = TRUE),",
  "  knn_recall = annoy_knn_recall(knn, x, n_sample = 100, block_size = 2000)))",
  "cat('growth', resident('VmHWM') - before, '\\n')",
  "for (i in seq_along(workers)) {",
  "  cat('growth', resident('VmHWM', workers[i]) - worker_before[i], '\\n')",
  "}",
  "if (length(workers)) { future::plan(future::sequential); parallel::stopCluster(cluster) }",
  "rm(x, index_out, distance_out, knn)",
  "invisible(gc())")

# Rows of 3,000 columns: a row read through the mapping maps the 64 KB around
# its value in every column, here the whole file for each row, unless the
# rows are read column by column and the pages given back as they go. Their
# kNN holds blocks of at least 256 rows and peaks at about 24 MB (31 MB
# before those reads), so its budget is 32MB.
budget_cases <- data.frame(
  label = c("many narrow rows", "file-backed outputs", "workers", "separated columns",
            "wide rows", "rows of 3,000 columns", "kNN of rows of 3,000 columns",
            "recall of file-backed rows"),
  job = c("knn", "knn", "knn_workers", "build", "build", "build", "knn", "knn_recall"),
  rows = c(150000, 150000, 150000, 150000, 4000, 1500, 2000, 200000),
  cols = c(16, 16, 16, 16, 500, 3000, 3000, 32),
  type = c("double", "double", "double", "double", "float", "float", "float", "double"),
  layout = c("file", "file", "file", "separated", "file", "file", "file", "file"),
  outputs = c("none", "file", "file", "none", "none", "none", "none", "none"),
  budget_mb = c(32, 32, 32, 24, 40, 24, 32, 24),
  stringsAsFactors = FALSE)

test_that("a job's peak resident memory stays within its budget", {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(budget_child, script)
  have_workers <- requireNamespace("future", quietly = TRUE) &&
    requireNamespace("parallelly", quietly = TRUE)
  for (i in seq_len(nrow(budget_cases))) {
    case <- budget_cases[i, ]
    if (case$job == "knn_workers" && !have_workers) next
    dir <- withr::local_tempdir("budget-")
    shown <- suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"),
      c(script, case$job, case$rows, case$cols, case$type, case$layout, case$outputs,
        paste0(case$budget_mb, "MB"), dir), stdout = TRUE, stderr = TRUE))
    # The caller's growth, then each worker's.
    growth <- as.numeric(sub("^growth ", "", grep("^growth ", shown, value = TRUE)))
    expect_length(growth, if (case$job == "knn_workers") 3L else 1L)
    for (g in growth) {
      expect_lt(g / 2^20, case$budget_mb,
                label = sprintf("%s: peak growth of %.1f MB", case$label, g / 2^20))
    }
  }
})
