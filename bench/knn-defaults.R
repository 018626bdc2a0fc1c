# annoy_knn() with its defaults (3 trees and a refinement) against the forest
# of 50 trees alone (`refine = FALSE`) on Fashion-MNIST's 60,000 training
# images, k = 15: wall-clock and CPU seconds, the cores busy on average and
# the recall on 1,000 sampled rows, on 1 and 2 threads.
# Usage: Rscript bench/knn-defaults.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

k <- 15L
data <- fashion_mnist()
if (is.null(data)) quit(status = 0)
x <- data$reference
rm(data)
if (quick) x <- x[seq_len(10000), ]
set.seed(7)
sample_rows <- sort(sample.int(nrow(x), 1000L))
truth <- drop_self(exact_knn(x, x[sample_rows, ], k + 1L), sample_rows)

heading(sprintf("annoy_knn() defaults: Fashion-MNIST (%d x %d, k = %d)", nrow(x), ncol(x), k))
settings <- list(defaults = list(), `refine = FALSE` = list(refine = FALSE))
for (name in names(settings)) {
  for (n_threads in 1:2) {
    run <- timed(do.call(torvinex::annoy_knn,
                         c(list(x, k = k, seed = 1, n_threads = n_threads, parallel = FALSE),
                           settings[[name]])))
    say("  %-16s %d thread%s: %6.1f s wall, %6.1f s CPU, %.2f cores busy, recall %.4f (load %s)",
        name, n_threads, if (n_threads > 1) "s" else " ", run$seconds, run$cpu,
        run$cpu / run$seconds, recall(run$value$index[sample_rows, ], truth), load_average())
  }
}
