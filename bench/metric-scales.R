# Recall@10 of each metric at default settings when the rows and queries are
# multiplied by one factor: 5,000 x 16 normal rows, 500 held-out queries,
# scales 1 to 1e-8 (`--rows N`, `--queries M`). The dot metric's searches at
# `search_k` 20,000 are printed beside its defaults. Exact neighbours come
# from annoy_recall()'s brute force of the metric.
source(file.path(dirname(sub("^--file=", "", grep("^--file=",
  commandArgs(FALSE), value = TRUE)[1])), "common.R"))

n_rows <- bench_option("--rows", 5000)
n_queries <- bench_option("--queries", 500)
n_dim <- 16L
scales <- c(1, 1e-3, 1e-5, 1e-8)
metrics <- c("dot", "euclidean", "angular", "cosine", "correlation")

heading(sprintf("recall@10 by scale: %d x %d rows, %d queries, %d cores, load %s", n_rows,
                n_dim, n_queries, parallel::detectCores(), load_average()))
x <- withr::with_seed(1, matrix(rnorm(n_rows * n_dim), n_rows, n_dim))
query <- withr::with_seed(2, matrix(rnorm(n_queries * n_dim), n_queries, n_dim))
dir <- tempfile("metric-scales-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

rows <- list()
for (metric in metrics) {
  for (scale in scales) {
    index <- annoy_build(x * scale, file.path(dir, "index.ann"), metric = metric, seed = 1L)
    measure <- function(...) {
      withr::with_seed(3, annoy_recall(index, x * scale, query * scale, k = 10,
                                       n_sample = n_queries, ...))
    }
    by_default <- measure()
    row <- data.frame(metric = metric, scale = scale, n_trees = index$n_trees,
                      recall = by_default$recall,
                      us_per_query = 1e6 * by_default$seconds_per_query)
    if (metric == "dot") row$recall_search_k_20000 <- measure(search_k = 20000L)$recall
    rows[[length(rows) + 1L]] <- row
    annoy_delete(index)
  }
}
all_columns <- unique(unlist(lapply(rows, names)))
print_table(do.call(rbind, lapply(rows, function(r) {
  r[setdiff(all_columns, names(r))] <- NA
  r[all_columns]
})))
