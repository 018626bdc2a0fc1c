# The refinement on 1 and 2 threads: annoy_refine() of one forest graph
# (k = 15, 3 trees, rho 1) of synthetic clustered rows, timed on each thread
# count with the wall clock, the CPU seconds of the process and their ratio
# (the cores busy on average). The refined graphs of both thread counts are
# checked identical. With --knn, annoy_knn() end to end with its defaults is
# timed on 1 and 2 threads as well.
#
# Data: 32 dimensions around one centre per 1,000 rows; 200,000 rows unless
# --rows says otherwise.
# Usage: Rscript bench/refine-threads.R [--rows N] [--reps R] [--knn] [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

n_rows <- as.integer(if (quick) 20000 else bench_option("--rows", 200000))
reps <- as.integer(bench_option("--reps", 1))
k <- 15L
n_trees <- 3L
rho <- 1

x <- clustered_data(n_rows, 1, 32, n_clusters = max(1L, n_rows %/% 1000L))$reference
heading(sprintf("Refinement on threads: %d x %d around %d centres (k = %d, %d trees, rho %g)",
                nrow(x), ncol(x), max(1L, n_rows %/% 1000L), k, n_trees, rho))

index <- torvinex::annoy_build(x, file.path(work_dir, "refine.ann"), n_trees = n_trees,
                               seed = 42, n_threads = 2, graph = FALSE)
handle <- torvinex::annoy_open(index, prefault = TRUE)
forest <- torvinex::annoy_search(handle, k = k, n_threads = 2)

# One line per run: wall and CPU seconds, the cores busy, the load average.
report <- function(label, n_threads, run) {
  say("  %-10s %d thread%s: %7.2f s wall, %7.2f s CPU, %.2f cores busy (load %s)", label,
      n_threads, if (n_threads > 1) "s" else " ", run$seconds, run$cpu, run$cpu / run$seconds,
      load_average())
}

# The best wall clock of `reps` runs on each thread count, one count after
# the other within a repetition.
compare <- function(label, run) {
  best <- list()
  for (rep in seq_len(reps)) {
    for (n_threads in 1:2) {
      timing <- timed(run(n_threads))
      report(label, n_threads, timing)
      key <- as.character(n_threads)
      if (is.null(best[[key]]) || timing$seconds < best[[key]]$seconds) best[[key]] <- timing
    }
  }
  say("  %s: 2 threads %.2fx as fast as 1 by the wall clock (best of %d), results %s", label,
      best[["1"]]$seconds / best[["2"]]$seconds, reps,
      if (identical(best[["1"]]$value, best[["2"]]$value)) "identical" else "DIFFERENT")
}

compare("refine", function(n_threads) {
  torvinex::annoy_refine(handle, forest, max_rounds = 20, delta = 0.001, rho = rho, seed = 1,
                         n_threads = n_threads)
})
torvinex::annoy_close(handle)

if (bench_flag("--knn")) {
  compare("annoy_knn", function(n_threads) {
    torvinex::annoy_knn(x, k = k, seed = 1, n_threads = n_threads, parallel = FALSE)
  })
}
