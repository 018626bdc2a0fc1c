# The whole k-nearest-neighbour graph (k = 15, every row searched against the
# others) of Fashion-MNIST's 60,000 training images, end to end: index build
# plus the search of every row. torvinex (build from a big.matrix, then a
# self-search through a handle) against RcppHNSW with one thread. Each is tuned
# on a sample of rows to the cheapest setting tried whose recall reaches 0.95
# (with a margin), and the recall of the whole graph is measured on that sample.
# Falls back to synthetic clustered data when Fashion-MNIST is not installed.
# Usage: Rscript bench/knn-graph.R [--quick]
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(script_dir, "common.R"))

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

# Tuning: for each build setting, the smallest search setting whose recall on
# the sample reaches the target plus the margin, and the end-to-end CPU time
# that the sample's search time predicts for all rows.
cat("\nTuning on", length(sample_rows), "sampled rows:\n")
tuning <- list()
bm <- as.big.matrix(x)
tree_grid <- if (quick) c(10L, 20L) else c(10L, 20L, 40L, 80L)
search_k_grid <- c(250L, 500L, 750L, 1000L, 1250L, 1500L, 1750L, 2000L, 2500L, 3000L, 4000L,
                   6000L, 8000L, 12000L, 16000L, 24000L, 32000L)
tvx_best <- NULL
for (n_trees in tree_grid) {
  path <- file.path(work_dir, sprintf("graph-%d.ann", n_trees))
  built <- timed(tvx_build(bm, path, n_trees))
  handle <- tvx_open(built$value)
  for (search_k in search_k_grid) {
    s <- timed(tvx_search(handle, sample_query, k + 1L, search_k))
    r <- recall(drop_self(s$value$index, sample_rows), truth)
    estimate <- built$cpu + s$cpu * scale
    say("  torvinex n_trees=%d search_k=%d: recall %.4f, predicted %.1f CPU s", n_trees, search_k,
        r, estimate)
    if (r >= target + margin) break
  }
  tvx_close(handle)
  if (r >= target + margin && (is.null(tvx_best) || estimate < tvx_best$estimate)) {
    if (!is.null(tvx_best)) torvinex::annoy_delete(tvx_best$index)
    tvx_best <- list(n_trees = n_trees, search_k = search_k, index = built$value,
                     build = built$cpu, build_wall = built$seconds, estimate = estimate)
  } else {
    torvinex::annoy_delete(built$value)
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
  opened <- timed(tvx_open(tvx_best$index))
  graph <- timed(tvx_search(opened$value, NULL, k, tvx_best$search_k))
  tvx_close(opened$value)
  rows[[length(rows) + 1]] <- data.frame(
    method = "torvinex", setting = sprintf("n_trees=%d search_k=%d", tvx_best$n_trees,
                                           tvx_best$search_k),
    build = tvx_best$build, search = opened$cpu + graph$cpu,
    wall = tvx_best$build_wall + opened$seconds + graph$seconds,
    recall = recall(graph$value$index[sample_rows, , drop = FALSE], truth))
  torvinex::annoy_delete(tvx_best$index)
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
