# The exact k = 10 neighbours of Fashion-MNIST's 10,000 test images among
# its 60,000 training images, on 1 and 2 threads: torvinex's
# `annoy_search(method = "exact")` over an index's items and the same search
# over the rows of a big.matrix without an index, against
# rnndescent::brute_force_knn_query() (the query form of
# brute_force_knn()) and BiocNeighbors' queryKNN() with ExhaustiveParam()
# (its threads as BiocParallel workers). Wall clock and CPU seconds of this
# process, and each peer's agreement with torvinex's neighbours (rows at
# equal distances may be ranked apart). Pin it to two cores to compare:
#   taskset -c 0,1 Rscript bench/exact.R [--quick] [--threads 1,2]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

k <- 10L
threads <- as.integer(strsplit(bench_option("--threads", "1,2"), ",")[[1]])
data <- fashion_mnist()
if (is.null(data)) quit(status = 0)
reference <- data$reference
query <- data$query
if (quick) {
  reference <- reference[1:6000, ]
  query <- query[1:1000, ]
}
storage.mode(reference) <- "double"
storage.mode(query) <- "double"
bm <- as.big.matrix(reference, type = "double")
index <- annoy_build(bm, file.path(work_dir, "fashion.ann"), n_trees = 1L, graph = FALSE,
                     seed = 1L)
handle <- annoy_open(index, prefault = TRUE)
has <- function(package) requireNamespace(package, quietly = TRUE)

heading(sprintf("exact k = %d of %d queries among %d x %d rows (load average %s, %d cores here)",
                k, nrow(query), nrow(reference), ncol(reference), load_average(),
                length(parallel::mcaffinity())))
runs <- list()
for (n_threads in threads) {
  methods <- list(
    `torvinex items` = function() {
      annoy_search(handle, query, k = k, method = "exact", n_threads = n_threads)$index
    },
    `torvinex big.matrix` = function() {
      torvinex:::search_exactly(bm, query, k, "euclidean", n_threads = n_threads)$index
    },
    `rnndescent` = if (has("rnndescent")) function() {
      rnndescent::brute_force_knn_query(query, reference, k = k, metric = "euclidean",
                                        n_threads = n_threads)$idx
    },
    `BiocNeighbors` = if (has("BiocNeighbors")) function() {
      workers <- if (n_threads > 1) BiocParallel::MulticoreParam(n_threads) else {
        BiocParallel::SerialParam()
      }
      BiocNeighbors::queryKNN(reference, query, k = k, BNPARAM = BiocNeighbors::ExhaustiveParam(),
                              BPPARAM = workers, get.distance = FALSE)$index
    }
  )
  found <- NULL
  for (name in names(methods)) {
    if (is.null(methods[[name]])) {
      say("%-20s skipped: not installed", name)
      next
    }
    run <- timed(methods[[name]]())
    if (is.null(found)) found <- run$value
    agreement <- mean(run$value == found)
    runs[[length(runs) + 1L]] <- data.frame(method = name, threads = n_threads,
                                            seconds = round(run$seconds, 2),
                                            cpu = round(run$cpu, 2),
                                            agreement = round(agreement, 5))
    print(runs[[length(runs)]], row.names = FALSE)
  }
}
table <- do.call(rbind, runs)
heading("summary")
print(table, row.names = FALSE)
for (n_threads in threads) {
  at <- table[table$threads == n_threads, ]
  ours <- at$seconds[at$method == "torvinex items"]
  peers <- at[!startsWith(at$method, "torvinex"), ]
  for (i in seq_len(nrow(peers))) {
    say("%d thread(s): torvinex items %.2f s, %s %.2f s: %.2fx as fast", n_threads, ours,
        peers$method[i], peers$seconds[i], peers$seconds[i] / ours)
  }
}
annoy_close(handle)
say("load average at the end: %s", load_average())
