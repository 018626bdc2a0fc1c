# torvinex beside the field's strongest peers, from Debian's python3
# packages (run by peers.py with /usr/bin/python3): pynndescent's default
# NNDescent (its batch queries on every thread, parallel_batch_queries, when
# there are several), hnswlib (M 16, ef_construction 200), faiss HNSWFlat
# (M 16) and faiss IVFFlat (1,024 lists). For each data set and thread
# count, in one run and in turn (torvinex first and last, its two runs both
# shown):
# - query search, k = 10: each method's effort ladder over every query
#   (after an untimed warm-up on 200 of them), cheapest first, until the
#   recall passes 0.995; queries per second at recall 0.95 and 0.99 (the
#   most of any setting reaching it) and the build's seconds; torvinex's
#   two ladders are `ef` alone and `ef` = k with `epsilon` 0 to 0.3
#   (settings "ef/epsilon");
# - the kNN graph of the indexed rows, k = 15: torvinex's annoy_knn() at its
#   defaults, pynndescent's build (the first 15 of its 30 neighbours
#   besides the row itself) and hnswlib's build plus a search of every row
#   (ef 32); recall on 1,000 sampled rows.
# Recall is that of bench/'s R scripts (common.R's recall(), against exact
# neighbours by brute force). A peer whose module is missing is skipped with
# a line saying so. The peers run without OPENBLAS_CORETYPE and
# OPENBLAS_L2_SIZE in their environment; each prints the BLAS it loaded.
#
# Data: Fashion-MNIST (60,000 training images indexed, the 10,000 test
# images as queries) and 1,000,000 x 32 rows around 1,000 centres with
# 10,000 new queries around the same centres (common.R's clustered_data()).
# Run it on two pinned cores, for example
#   taskset -c 2,3 Rscript bench/peers.R
# Usage: Rscript bench/peers.R [--no-fashion] [--no-clusters] [--rows N] [--threads 1,2] [--no-knn] [--ivf-fashion]
#   [--peers pynndescent,hnswlib,faiss-hnsw,faiss-ivf] [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

k <- 10L
knn_k <- 15L
targets <- c(0.95, 0.99)
stop_at <- 0.995
n_rows <- as.integer(bench_option("--rows", "1000000"))
thread_counts <- as.integer(strsplit(bench_option("--threads", "1,2"), ",")[[1]])
with_knn <- !bench_flag("--no-knn")
python <- "/usr/bin/python3"

ladders <- list(
  torvinex = c(10, 15, 20, 30, 40, 60, 80, 120, 160, 240, 320),
  # torvinex's walk at ef = k with a slack on the distance (epsilon).
  `torvinex-epsilon` = c(0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.1, 0.12, 0.15, 0.2,
                         0.3),
  pynndescent = c(0, 0.02, 0.05, 0.08, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4),
  hnswlib = c(10, 15, 20, 30, 40, 60, 80, 120, 160, 240, 320, 480),
  `faiss-hnsw` = c(16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512),
  `faiss-ivf` = c(1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 128)
)
peer_names <- strsplit(bench_option("--peers", "pynndescent,hnswlib,faiss-hnsw,faiss-ivf"), ",")[[1]]
setting_names <- c(torvinex = "ef/epsilon", pynndescent = "epsilon", hnswlib = "ef",
                   `faiss-hnsw` = "efSearch", `faiss-ivf` = "nprobe")

if (!file.exists(python)) {
  say("Every peer skipped: %s is not installed.", python)
  peer_names <- character()
}

write_i32 <- function(x, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.vector(t(x)), con, size = 4)
  path
}

# One peer on one data set and thread count, in a child process; a list of
# its ladder (setting, seconds, recall), build seconds and kNN graph
# (seconds, recall), or NULL when the peer is not installed.
run_peer <- function(method, threads, folder, n, d, m, sample_rows, truth, knn_truth) {
  args <- c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE", python,
            file.path(bench_dir, "peers.py"), method, threads, folder, n, d, m, k,
            if (with_knn) knn_k else 0L, paste(ladders[[method]], collapse = ","))
  out <- suppressWarnings(system2("env", shQuote(args), stdout = TRUE, stderr = TRUE))
  if (!any(grepl("^available yes", out))) {
    reason <- sub("^available no ?", "", grep("^available no", out, value = TRUE))
    say("%s skipped: %s", method,
        if (length(reason)) paste("its module is not installed:", reason) else
          paste(c("it failed:", tail(out, 5)), collapse = "\n"))
    return(NULL)
  }
  if (!is.null(attr(out, "status"))) stop(method, " failed:\n", paste(tail(out, 20), collapse = "\n"))
  field <- function(label) as.numeric(sub(paste0("^", label, " "), "", grep(paste0("^", label, " "), out, value = TRUE)))
  say("  %s: %s", method, grep("^blas ", out, value = TRUE))
  searches <- grep("^search ", out, value = TRUE)
  ladder <- do.call(rbind, lapply(seq_along(searches), function(i) {
    fields <- strsplit(searches[i], " ")[[1]]
    found <- read_i32_matrix(file.path(folder, sprintf("%s-%d-%d.i32", method, threads, i - 1L)), m, k) + 1L
    data.frame(method = method, threads = threads, setting = as.numeric(fields[2]),
               recall = recall(found, truth), qps = m / as.numeric(fields[3]))
  }))
  knn <- NULL
  if (with_knn && any(grepl("^knn ", out))) {
    graph <- read_i32_matrix(file.path(folder, sprintf("%s-%d-knn.i32", method, threads)), n, knn_k) + 1L
    seconds <- field("knn") + if (method == "hnswlib") field("build") else 0
    knn <- data.frame(method = method, threads = threads, seconds = seconds,
                      recall = recall(graph[sample_rows, , drop = FALSE], knn_truth))
  }
  unlink(list.files(folder, pattern = paste0("^", method, "-.*\\.i32$"), full.names = TRUE))
  list(ladder = ladder, build = field("build"), knn = knn)
}

# torvinex on one data set and thread count: annoy_build()'s defaults (5
# trees and the search graph) walked at the ef ladder, and annoy_knn()'s
# defaults.
run_torvinex <- function(label, threads, bm, reference, query, sample_rows, truth, knn_truth) {
  path <- file.path(work_dir, "peers.ann")
  on.exit(torvinex::annoy_delete(path), add = TRUE)
  built <- timed(torvinex::annoy_build(bm, path, seed = 42, n_threads = threads))
  handle <- torvinex::annoy_open(built$value)
  on.exit(torvinex::annoy_close(handle), add = TRUE, after = FALSE)
  warm <- query[seq_len(min(200L, nrow(query))), , drop = FALSE]
  rows <- list()
  settings <- list(lapply(ladders$torvinex, function(ef) c(ef, 0)),
                   lapply(ladders$`torvinex-epsilon`, function(epsilon) c(k, epsilon)))
  for (ladder in settings) {
    for (setting in ladder) {
      search <- function(q) torvinex::annoy_search(handle, q, k = k, ef = setting[1],
                                                   epsilon = setting[2], n_threads = threads,
                                                   parallel = FALSE)$index
      search(warm)
      run <- timed(search(query))
      rows[[length(rows) + 1L]] <- data.frame(method = label, threads = threads,
                                              setting = sprintf("%g/%g", setting[1], setting[2]),
                                              recall = recall(run$value, truth),
                                              qps = nrow(query) / run$seconds)
      if (rows[[length(rows)]]$recall >= stop_at) break
    }
  }
  knn <- NULL
  if (with_knn) {
    run <- timed(torvinex::annoy_knn(reference, k = knn_k, seed = 1, n_threads = threads)$index)
    knn <- data.frame(method = label, threads = threads, seconds = run$seconds,
                      recall = recall(run$value[sample_rows, , drop = FALSE], knn_truth))
  }
  list(ladder = do.call(rbind, rows), build = built$seconds, knn = knn)
}

# The most queries per second of the settings of `ladder` reaching `target`,
# with the recall of that setting.
at_target <- function(ladder, target) {
  rows <- ladder[ladder$recall >= target, ]
  if (!nrow(rows)) return("never")
  best <- rows[which.max(rows$qps), ]
  sprintf("%.0f (%.3f)", best$qps, best$recall)
}
best_qps <- function(ladder, target) {
  rows <- ladder[ladder$recall >= target, ]
  if (nrow(rows)) max(rows$qps) else NA_real_
}

run_data_set <- function(label, reference, query, peers = peer_names) {
  n <- nrow(reference)
  d <- ncol(reference)
  m <- nrow(query)
  heading(sprintf("Peers: %s (%d x %d indexed, %d queries, k = %d; kNN graph k = %d)", label, n,
                  d, m, k, knn_k))
  say("Load average before: %s", load_average())
  folder <- file.path(work_dir, "peers-data")
  dir.create(folder, showWarnings = FALSE)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  truth <- exact_knn(reference, query, k)
  set.seed(7)
  sample_rows <- sort(sample.int(n, min(1000L, n)))
  knn_truth <- drop_self(exact_knn(reference, reference[sample_rows, , drop = FALSE], knn_k + 1L),
                         sample_rows)
  write_f32(reference, file.path(folder, "reference.f32"))
  write_f32(query, file.path(folder, "query.f32"))
  write_i32(truth - 1L, file.path(folder, "truth.i32"))
  bm <- as.big.matrix(reference)
  ladders_run <- list()
  builds <- list()
  knns <- list()
  keep <- function(result, method, threads) {
    if (is.null(result)) return(invisible())
    ladders_run[[length(ladders_run) + 1L]] <<- result$ladder
    builds[[length(builds) + 1L]] <<- data.frame(method = method, threads = threads,
                                                 build_s = result$build, load = load_average())
    if (!is.null(result$knn)) knns[[length(knns) + 1L]] <<- result$knn
    say("  %s, %d thread(s): built in %.1f s; at 0.95 %s, at 0.99 %s queries/s (load %s)",
        method, threads, result$build, at_target(result$ladder, 0.95),
        at_target(result$ladder, 0.99), load_average())
  }
  for (threads in thread_counts) {
    keep(run_torvinex("torvinex (first)", threads, bm, reference, query, sample_rows, truth,
                      knn_truth), "torvinex (first)", threads)
    for (method in peers) {
      keep(run_peer(method, threads, folder, n, d, m, sample_rows, truth, knn_truth), method,
           threads)
    }
    keep(run_torvinex("torvinex (last)", threads, bm, reference, query, sample_rows, truth,
                      knn_truth), "torvinex (last)", threads)
  }
  ladder <- do.call(rbind, ladders_run)
  builds <- do.call(rbind, builds)
  say("\nEvery setting measured (setting: %s):",
      paste(sprintf("%s %s", setting_names, names(setting_names)), collapse = ", "))
  print_table(ladder)

  summary <- builds
  for (target in targets) {
    summary[[sprintf("qps_at_%.2f", target)]] <- mapply(function(method, threads) {
      at_target(ladder[ladder$method == method & ladder$threads == threads, ], target)
    }, summary$method, summary$threads)
  }
  say("\nQueries per second at each recall target (recall of that setting), and build seconds:")
  print_table(summary)
  if (length(knns)) {
    say("\nkNN graph, k = %d (recall on %d sampled rows):", knn_k, length(sample_rows))
    print_table(do.call(rbind, knns))
  }

  # torvinex's slower run of the two against the best peer at each target.
  for (threads in thread_counts) {
    for (target in targets) {
      of <- function(method) best_qps(ladder[ladder$method == method & ladder$threads == threads, ], target)
      ours <- min(of("torvinex (first)"), of("torvinex (last)"))
      peer_qps <- vapply(peers, of, numeric(1))
      if (!length(peer_qps) || all(is.na(peer_qps))) {
        say("%d thread(s), recall %.2f: no peer reaches it", threads, target)
        next
      }
      best <- names(which.max(peer_qps))
      say("%d thread(s), recall %.2f: torvinex / best peer (%s) = %.2fx (target >= 1.3x): %s",
          threads, target, best, ours / max(peer_qps, na.rm = TRUE),
          verdict(ours / max(peer_qps, na.rm = TRUE) >= 1.3))
    }
  }
}

if (!bench_flag("--no-fashion")) {
  data <- fashion_mnist()
  if (!is.null(data)) {
    if (quick) data <- list(reference = data$reference[1:10000, ], query = data$query[1:1000, ])
    # IVFFlat's k-means over 784 columns takes longer than the rest of the
    # run with the reference BLAS that Debian's faiss links by default.
    if ("faiss-ivf" %in% peer_names && !bench_flag("--ivf-fashion")) {
      say("faiss-ivf skipped on Fashion-MNIST: its k-means on 784 columns is slow with the reference BLAS (--ivf-fashion runs it).")
    }
    run_data_set("Fashion-MNIST", data$reference, data$query,
                 if (bench_flag("--ivf-fashion")) peer_names else setdiff(peer_names, "faiss-ivf"))
    rm(data)
  }
}
if (!bench_flag("--no-clusters")) {
  data <- clustered_data(if (quick) 20000L else n_rows, if (quick) 1000L else 10000L, 32,
                         n_clusters = if (quick) 20L else max(1L, n_rows %/% 1000L))
  run_data_set("clustered rows", data$reference, data$query)
}
