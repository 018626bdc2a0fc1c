# annoy_knn() with its defaults against the peers at theirs
# (rnndescent::rnnd_knn() and RcppHNSW::hnsw_knn()), and against the forest
# of 50 trees alone (`refine = FALSE`), at k = 10 and k = 15, on
# Fashion-MNIST's 60,000 training images and on N x 32 rows around N / 1,000
# centres (1,000,000 rows unless --rows says otherwise), on 1 and 2 threads:
# wall-clock and CPU seconds, the cores busy on average and the recall on
# 1,000 sampled rows. The target: a recall of at least 0.97 at both k on
# both data sets, in less time than every peer. The peers are asked for
# k + 1 neighbours, as they count each row as its own first.
# Usage: Rscript bench/knn-defaults.R [--rows N] [--threads 1,2] [--no-fashion]
#        [--no-clusters] [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

ks <- c(10L, 15L)
target <- 0.97
n_rows <- as.integer(bench_option("--rows", if (quick) 20000 else 1000000))
threads <- as.integer(strsplit(as.character(bench_option("--threads", "1,2")), ",")[[1]])

data_sets <- list()
if (!bench_flag("--no-fashion")) {
  data <- fashion_mnist()
  if (!is.null(data)) {
    x <- data$reference
    if (quick) x <- x[seq_len(10000), ]
    data_sets$`Fashion-MNIST` <- x
  }
  rm(data)
}
if (!bench_flag("--no-clusters")) {
  data_sets$clusters <- clustered_data(n_rows, 1, 32, n_clusters = max(1L, n_rows %/% 1000L))$reference
}

# The neighbours of every row, itself left out, by each method: an R
# matrix of `k` columns.
methods <- list(
  `torvinex defaults` = function(x, k, n_threads) {
    torvinex::annoy_knn(x, k = k, seed = 1, n_threads = n_threads)$index
  },
  `torvinex refine = FALSE` = function(x, k, n_threads) {
    torvinex::annoy_knn(x, k = k, seed = 1, n_threads = n_threads, refine = FALSE)$index
  }
)
if (requireNamespace("rnndescent", quietly = TRUE)) {
  methods$`rnndescent rnnd_knn` <- function(x, k, n_threads) {
    rnndescent::rnnd_knn(x, k = k + 1L, n_threads = n_threads)$idx[, -1L, drop = FALSE]
  }
} else {
  say("rnndescent skipped: it is not installed (bench/setup.sh installs it).")
}
if (have_hnsw()) {
  methods$`RcppHNSW hnsw_knn` <- function(x, k, n_threads) {
    RcppHNSW::hnsw_knn(x, k = k + 1L, n_threads = n_threads)$idx[, -1L, drop = FALSE]
  }
}

for (label in names(data_sets)) {
  x <- data_sets[[label]]
  set.seed(7)
  sample_rows <- sort(sample.int(nrow(x), 1000L))
  truth <- drop_self(exact_knn(x, x[sample_rows, ], max(ks) + 1L), sample_rows)
  for (k in ks) {
    heading(sprintf("kNN graph defaults: %s (%d x %d, k = %d)", label, nrow(x), ncol(x), k))
    rows <- list()
    for (n_threads in threads) {
      for (name in names(methods)) {
        run <- timed(methods[[name]](x, k, n_threads))
        rows[[length(rows) + 1L]] <- data.frame(
          method = name, threads = n_threads, wall = run$seconds, cpu = run$cpu,
          cores = run$cpu / run$seconds,
          recall = recall(run$value[sample_rows, , drop = FALSE], truth[, seq_len(k)]),
          load = load_average())
      }
    }
    table <- do.call(rbind, rows)
    print_table(table)
    ours <- table[table$method == "torvinex defaults", ]
    peers <- table[grepl("^(rnndescent|RcppHNSW)", table$method), ]
    for (n_threads in threads) {
      mine <- ours[ours$threads == n_threads, ]
      fastest_peer <- min(c(Inf, peers$wall[peers$threads == n_threads]))
      say("Target at %d thread%s: recall >= %.2f (%s, %.4f) in less time than every peer (%s, %.1f s against %.1f s)",
          n_threads, if (n_threads > 1) "s" else "", target, verdict(mine$recall >= target),
          mine$recall, verdict(mine$wall < fastest_peer), mine$wall, fastest_peer)
    }
  }
}
