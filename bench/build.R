# Index build time on synthetic clustered data: torvinex building from a
# big.matrix against the C++ limit, RcppAnnoy's R class and RcppHNSW with one
# thread.
# Usage: Rscript bench/build.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

shapes <- if (quick) list(c(50000, 16), c(10000, 128)) else list(c(500000, 16), c(100000, 128))
for (shape in shapes) {
  data <- clustered_data(shape[1], 1L, shape[2])
  build_benchmark("synthetic clustered", data$reference, n_trees = 50L, reps = 2L)
}
