# Index build time on Fashion-MNIST's 60,000 training images (784
# dimensions): torvinex building from a big.matrix against the C++ limit,
# RcppAnnoy's R class and RcppHNSW with one thread.
# Usage: Rscript bench/build-fashion.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

data <- fashion_mnist()
if (!is.null(data)) {
  n_ref <- if (quick) 10000L else 60000L
  build_benchmark("Fashion-MNIST", data$reference[seq_len(n_ref), ], n_trees = 25L, reps = 2L,
                  rcppannoy_target = 2)
}
