# Indexes in shards. First, out of core: N x 32 rows around 1,000 centres in a
# file-backed big.matrix, their k = 15 neighbour graph found by annoy_knn()
# with a memory budget (an index in shards, one shard in memory at a time) in
# a fresh R process on 2 threads, whose anonymous memory is sampled
# (run_sampled_child()) and whose high-water mark (VmHWM) it prints; the
# graph's recall on 1,000 sampled rows against exact neighbours. Second,
# sharding where the data fits: the same rows (at most 1,000,000) as one
# index and as 4 shards with the same build settings, and the same for
# Fashion-MNIST's 60,000 training images (the first 1,000 test images as
# queries) when Debian's package is installed: the recall of 1,000 query
# rows and the queries per second, and the recall of the k = 15 graph of
# annoy_knn() with its defaults (one index: a forest refined; in shards:
# every row searched in each shard's search graph). --fits-only skips the
# out-of-core part (the clustered rows are then written for the second).
# Usage: Rscript bench/shards.R [--rows N] [--budget SIZE] [--threads T] [--fits-only] [--quick]
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(script_dir, "common.R"))
suppressPackageStartupMessages(library(torvinex))

n_rows <- if (quick) 20000L else as.integer(bench_option("--rows", "10000000"))
budget <- bench_option("--budget", if (quick) "4MB" else "1GB")
threads <- as.integer(bench_option("--threads", "2"))
k <- 15L
n_dim <- 32L
n_sample <- if (quick) 200L else 1000L
data_dir <- file.path(work_dir, "shards")
dir.create(data_dir)
# The package's chunked brute force, which reads a big.matrix a block at a time.
exact_of <- function(reference, rows, queries, self) {
  torvinex:::exact_knn(reference, queries, k, "euclidean", if (self) rows, 100000L)
}

written <- timed(clustered_file(data_dir, n_rows, n_dim, 1000L))
say("Wrote %d x %d clustered rows in %.1f s.", n_rows, n_dim, written$seconds)
rm(written)
invisible(gc())

if (!bench_flag("--fits-only")) {
  heading(sprintf("Out of core: %d x %d clustered rows, kNN graph (k = %d), budget %s, %d threads",
                  n_rows, n_dim, k, budget, threads))
  say("Load average before: %s", load_average())
  child <- run_sampled_child("shards-child.R", c(data_dir, budget, k, threads), data_dir)
  # The numbers the child printed after `name`.
  figure <- function(name) {
    line <- grep(paste0("^", name, " "), child$out, value = TRUE)[1]
    as.numeric(strsplit(substring(line, nchar(name) + 2L), " ")[[1]])
  }
  status <- function(field) figure(paste("status", field))
  seconds <- figure("knn_seconds")
  baseline_mb <- status("VmRSS")[1] / 1024
  say("Shards: %d (estimated from the budget); time: %.1f s, %.2f microseconds per row.",
      as.integer(ceiling(n_rows * torvinex:::bytes_per_row(n_dim, 5, TRUE) /
                           torvinex:::check_max_memory(budget))),
      seconds, 1e6 * seconds / n_rows)
  say("Anonymous memory: %.0f MB at the start, peak %.0f MB sampled; VmHWM %.0f MB (with the mapped files).",
      status("RssAnon")[1] / 1024, child$peak / 1024, status("VmHWM")[2] / 1024)
  say("Budget plus the process's baseline (%.0f MB resident before): %.0f MB.", baseline_mb,
      baseline_mb + torvinex:::check_max_memory(budget) / 1024^2)
  bm <- attach.big.matrix(file.path(data_dir, "data.desc"))
  nn <- attach.big.matrix(file.path(data_dir, "nn.desc"))
  set.seed(2)
  rows <- sort(sample.int(n_rows, n_sample))
  queries <- bm[rows, , drop = FALSE]
  say("kNN graph recall on %d sampled rows: %.4f", n_sample,
      recall(nn[rows, , drop = FALSE], exact_of(bm, rows, queries, TRUE)))
  rm(bm, nn)
  invisible(gc())
}

# One index against 4 shards of the same rows `x` (a big.matrix or matrix),
# same build settings: recall and queries per second of the query rows
# `query`, and recall and seconds of annoy_knn()'s graph on `n_sample`
# sampled rows.
one_against_four <- function(name, x, query) {
  heading(sprintf("Sharding where the data fits: %s, %d x %d rows, one index against 4 shards",
                  name, nrow(x), ncol(x)))
  say("Load average before: %s", load_average())
  set.seed(3)
  rows <- sort(sample.int(nrow(x), n_sample))
  truth_query <- exact_of(x, NULL, query, FALSE)
  truth_graph <- exact_of(x, rows, x[rows, , drop = FALSE], TRUE)
  one <- annoy_build(x, file.path(data_dir, "one.ann"), seed = 1, n_threads = threads)
  four <- annoy_build(x, file.path(data_dir, "four.ann"), seed = 1, n_threads = threads,
                      shards = 4)
  results <- lapply(list(one = one, four = four), function(index) {
    handle <- annoy_open(index, prefault = TRUE)
    on.exit(annoy_close(handle))
    annoy_search(handle, query, k = k, n_threads = threads)
    searched <- timed(annoy_search(handle, query, k = k, n_threads = threads))
    shards <- if (inherits(index, "annoy_sharded_index")) 4L
    graph <- timed(annoy_knn(x, k = k, seed = 1, n_threads = threads, shards = shards,
                             tmpdir = data_dir))
    found <- graph$value$index[rows, , drop = FALSE]
    data.frame(query_recall = recall(searched$value$index, truth_query),
               queries_per_second = nrow(query) / searched$seconds,
               graph_recall = recall(found, truth_graph),
               graph_seconds = graph$seconds)
  })
  annoy_delete(one)
  annoy_delete(four)
  table <- cbind(index = names(results), do.call(rbind, results))
  print_table(table)
  say("Recall differences (one - four): query %.4f, graph %.4f (goal: within 0.005).",
      table$query_recall[1] - table$query_recall[2], table$graph_recall[1] - table$graph_recall[2])
}

n_fit <- min(n_rows, 1000000L)
x <- bigmemory::sub.big.matrix(attach.big.matrix(file.path(data_dir, "data.desc")),
                               firstRow = 1, lastRow = n_fit)
set.seed(4)
query <- x[sample.int(n_fit, n_sample), , drop = FALSE] + matrix(rnorm(n_sample * n_dim, sd = 0.1),
                                                                 n_sample, n_dim)
one_against_four("clusters", x, query)
fashion <- if (!quick) fashion_mnist()
if (!is.null(fashion)) {
  one_against_four("Fashion-MNIST", fashion$reference, fashion$query[seq_len(n_sample), ])
}
