# Queries per second and recall@10 on Fashion-MNIST (784 dimensions): the
# 60,000 training images are the reference and the first 5,000 test images the
# queries. torvinex (one-shot and handle) against the C++ limit, RcppAnnoy's R
# class and RcppHNSW with one thread.
# Usage: Rscript bench/search-fashion.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

data <- fashion_mnist()
if (!is.null(data)) {
  n_ref <- if (quick) 10000L else 60000L
  n_query <- if (quick) 200L else 5000L
  search_benchmark("Fashion-MNIST", data$reference[seq_len(n_ref), ],
                   data$query[seq_len(n_query), ], n_trees = 25L, reps = 5L,
                   rcppannoy_target = 2)
}
