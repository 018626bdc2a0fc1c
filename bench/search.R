# Queries per second and recall@10 on synthetic clustered data: torvinex (the
# one-shot search and a handle opened once) against the C++ limit, RcppAnnoy's
# R class and RcppHNSW with one thread.
# Usage: Rscript bench/search.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

shapes <- if (quick) list(c(50000, 16), c(10000, 128)) else list(c(500000, 16), c(100000, 128))
n_query <- if (quick) 200L else 5000L
for (shape in shapes) {
  data <- clustered_data(shape[1], n_query, shape[2])
  search_benchmark("synthetic clustered", data$reference, data$query, n_trees = 50L,
                   reps = if (quick) 2L else 5L)
}
