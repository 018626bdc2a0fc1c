# The whole k-nearest-neighbour graph (k = 15, every row searched against the
# others) of Fashion-MNIST's 60,000 training images, end to end: index build
# plus the search of every row. torvinex (annoy_build() from a big.matrix,
# then a self-search through a handle, one thread) against RcppHNSW with one
# thread. Each is tuned on a sample of rows to the cheapest setting tried whose
# recall reaches 0.95 (with a margin), torvinex's search_k by annoy_tune() for
# each number of trees, and the recall of the whole graph is measured on a
# sample of its own.
# Falls back to synthetic clustered data when Fashion-MNIST is not installed.
# Usage: Rscript bench/knn-graph.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

k <- 15L
target <- 0.95
margin <- 0.005

data <- fashion_mnist()
if (is.null(data)) {
  say("Using synthetic clustered data (100,000 x 128) instead.")
  x <- clustered_data(100000, 1, 128)$reference
  label <- "synthetic clustered"
} else {
  x <- data$reference
  label <- "Fashion-MNIST"
}
rm(data)
if (quick) x <- x[seq_len(10000), ]
n <- nrow(x)
d <- ncol(x)
set.seed(7)
sample_rows <- sort(sample.int(n, if (quick) 300L else 1000L))
scale <- n / length(sample_rows)

heading(sprintf("kNN graph: %s (%d x %d, k = %d, recall target %.2f)", label, n, d, k, target))
say("Load average before: %s", load_average())
truth <- drop_self(exact_knn(x, x[sample_rows, ], k + 1L), sample_rows)
sample_query <- x[sample_rows, ]

# Tuning: for each number of trees, annoy_tune() finds the smallest search_k
# whose recall on its sampled rows reaches the target plus the margin, as a
# user would, and the build's CPU time plus that setting's time per query
# over every row predicts the time end to end (one thread, so wall clock and
# CPU time agree on an idle core).
cat("\nTuning on", length(sample_rows), "sampled rows:\n")
bm <- as.big.matrix(x)
tree_grid <- if (quick) c(10L, 20L) else c(10L, 20L, 40L, 80L)
tvx_best <- NULL
for (n_trees in tree_grid) {
  path <- file.path(work_dir, sprintf("graph-%d.ann", n_trees))
  built <- timed(torvinex::annoy_build(bm, path, n_trees = n_trees, seed = 42, n_threads = 1,
                                       graph = FALSE))
  set.seed(7)
  tuned <- torvinex::annoy_tune(built$value, bm, k = k, target = target + margin,
                                n_sample = length(sample_rows), n_threads = 1,
                                method = "forest")
  measured <- tuned$table
  predicted <- built$cpu + measured$seconds_per_query * n
  for (i in seq_len(nrow(measured))) {
    say("  torvinex n_trees=%d search_k=%d: recall %.4f, predicted %.1f s", n_trees,
        measured$search_k[i], measured$recall[i], predicted[i])
  }
  estimate <- if (is.na(tuned$search_k)) Inf else predicted[measured$search_k == tuned$search_k]
  if (is.finite(estimate) && (is.null(tvx_best) || estimate < tvx_best$estimate)) {
    if (!is.null(tvx_best)) torvinex::annoy_delete(tvx_best$index$path)
    tvx_best <- list(n_trees = n_trees, search_k = tuned$search_k, index = built$value,
                     build = built$cpu, build_wall = built$seconds, estimate = estimate)
  } else {
    torvinex::annoy_delete(path)
  }
}

hnsw_ok <- have_hnsw()
hnsw_best <- NULL
if (hnsw_ok) {
  build_grid <- list(c(8L, 50L), c(16L, 100L))
  ef_grid <- c(16L, 20L, 24L, 32L, 40L, 48L, 64L, 96L, 128L, 192L, 256L, 384L, 512L)
  for (setting in build_grid) {
    built <- timed(hnsw_build(x, setting[1], setting[2]))
    for (ef in ef_grid) {
      s <- timed(hnsw_search(built$value, sample_query, k + 1L, ef))
      r <- recall(drop_self(s$value$idx, sample_rows), truth)
      estimate <- built$cpu + s$cpu * scale
      say("  RcppHNSW M=%d ef_construction=%d ef=%d: recall %.4f, predicted %.1f CPU s", setting[1],
          setting[2], ef, r, estimate)
      if (r >= target + margin) break
    }
    if (r >= target + margin && (is.null(hnsw_best) || estimate < hnsw_best$estimate)) {
      hnsw_best <- list(M = setting[1], ef_construction = setting[2], ef = ef, index = built$value,
                        build = built$cpu, build_wall = built$seconds, estimate = estimate)
    }
    rm(built)
  }
}

# The graphs at the chosen settings; the build of that setting was timed above.
rows <- list()
if (!is.null(tvx_best)) {
  opened <- timed(torvinex::annoy_open(tvx_best$index, prefault = TRUE))
  graph <- timed(torvinex::annoy_search(opened$value, k = k, search_k = tvx_best$search_k,
                                        n_threads = 1))
  torvinex::annoy_close(opened$value)
  rows[[length(rows) + 1]] <- data.frame(
    method = "torvinex", setting = sprintf("n_trees=%d search_k=%d", tvx_best$n_trees,
                                           tvx_best$search_k),
    build = tvx_best$build, search = opened$cpu + graph$cpu,
    wall = tvx_best$build_wall + opened$seconds + graph$seconds,
    recall = recall(graph$value$index[sample_rows, , drop = FALSE], truth))
  torvinex::annoy_delete(tvx_best$index$path)
} else {
  say("torvinex reached no recall of %.3f on the grid tried.", target + margin)
}
if (!is.null(hnsw_best)) {
  graph <- timed(hnsw_search(hnsw_best$index, x, k + 1L, hnsw_best$ef))
  found <- drop_self(graph$value$idx[sample_rows, , drop = FALSE], sample_rows)
  rows[[length(rows) + 1]] <- data.frame(
    method = "RcppHNSW 1 thread",
    setting = sprintf("M=%d ef_construction=%d ef=%d", hnsw_best$M, hnsw_best$ef_construction,
                      hnsw_best$ef),
    build = hnsw_best$build, search = graph$cpu, wall = hnsw_best$build_wall + graph$seconds,
    recall = recall(found, truth))
} else if (hnsw_ok) {
  say("RcppHNSW reached no recall of %.3f on the grid tried.", target + margin)
}
if (length(rows)) {
  table <- do.call(rbind, rows)
  table$total <- table$build + table$search
  cat("\nWhole graph: CPU seconds of build, search and total, wall-clock total, recall on the sampled rows:\n")
  print_table(table[c("method", "setting", "build", "search", "total", "wall", "recall")])
  if (nrow(table) == 2) {
    ratio <- table$total[2] / table$total[1]
    ok <- ratio > 1 && all(table$recall >= target)
    say("Target: the graph at recall >= %.2f faster end to end than RcppHNSW with one thread: %s (RcppHNSW takes %s torvinex's time).",
        target, verdict(ok), ratio_text(ratio))
  }
}
