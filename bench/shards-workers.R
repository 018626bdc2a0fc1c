# An index in shards on 2 local workers of a future plan, multisession and
# cluster over loopback sockets: 4 shards of N x 32 clustered rows built on
# the workers (parallel = TRUE) against the same 4 shards built one after
# another in this process on one thread; 10,000 query rows searched by the
# workers, which keep their shards loaded between calls (the second call
# timed), against the same search in this process on one thread; and the
# latency of a 1-row query on the resident shards (median of 20). Each plan
# runs with R's default sockets and with "no-delay" ones.
# Usage: Rscript bench/shards-workers.R [--rows N] [--quick]
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(script_dir, "common.R"))

if (!requireNamespace("future", quietly = TRUE)) {
  say("Skipped: the future package is not installed (tools/install-deps.R installs it).")
  quit(save = "no")
}
suppressPackageStartupMessages(library(torvinex))

n_rows <- if (quick) 20000L else as.integer(bench_option("--rows", "1000000"))
n_query <- if (quick) 1000L else 10000L
k <- 10L
data_dir <- file.path(work_dir, "shards-workers")
dir.create(data_dir)
x <- clustered_file(data_dir, n_rows, 32L, 1000L)
set.seed(2)
query <- x[sample.int(n_rows, n_query), , drop = FALSE] + matrix(rnorm(n_query * 32, sd = 0.1),
                                                                 n_query, 32)
build <- function(name, parallel) {
  timed(annoy_build(x, file.path(data_dir, name), shards = 4, seed = 1, n_threads = 1,
                    parallel = parallel))
}
search <- function(index, rows, parallel) {
  annoy_search(index, query[rows, , drop = FALSE], k = k, n_threads = 1, parallel = parallel)
}

heading(sprintf("4 shards of %d x 32 rows, %d queries (k = %d), 2 workers", n_rows, n_query, k))
say("Load average before: %s", load_average())
sequential <- build("sequential.ann", FALSE)
handle <- annoy_open(sequential$value)
invisible(search(handle, seq_len(n_query), FALSE))
one_process <- timed(search(handle, seq_len(n_query), FALSE))
annoy_close(handle)
rows <- list()
# Each plan twice: with R's default sockets, and with TCP_NODELAY on the
# caller's side of the workers' sockets (options(socketOptions = "no-delay")
# before the plan starts them), which sends each future at once instead of
# waiting for the acknowledgement of its previous packet.
for (sockets in c("default", "no-delay")) for (strategy in c("multisession", "cluster")) {
  options(socketOptions = if (sockets == "no-delay") "no-delay")
  future::plan(strategy, workers = 2)
  built <- build(paste0(strategy, "-", sockets, ".ann"), TRUE)
  invisible(search(built$value, seq_len(n_query), TRUE))
  searched <- timed(search(built$value, seq_len(n_query), TRUE))
  latency <- vapply(1:20, function(i) timed(search(built$value, i, TRUE), collect = FALSE)$seconds,
                    numeric(1))
  same <- identical(searched$value, one_process$value)
  rows[[paste(strategy, sockets)]] <- data.frame(
    plan = strategy, sockets = sockets, build_speedup = sequential$seconds / built$seconds,
    search_speedup = one_process$seconds / searched$seconds,
    latency_ms = 1000 * stats::median(latency), same_results = same)
  future::plan(future::sequential)
}
say("Sequential build %.2f s; search in one process on one thread %.2f s.", sequential$seconds,
    one_process$seconds)
print_table(do.call(rbind, rows))
say("Goals: build and search speedups >= 1.6, latency <= 20 ms.")
