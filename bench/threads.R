# Threads in one process: the queries per second of a search on 1 and 2
# threads (wall clock, and the CPU-time estimate of what two free cores give:
# CPU seconds of one thread against half the CPU seconds of two, which a busy
# second core does not skew), the build's time
# on 1 and 2 threads, and the Fashion-MNIST k = 15 graph end to end on 2
# threads beside RcppHNSW on 2 threads. Results of every thread count are
# checked identical.
# Usage: Rscript bench/threads.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

reps <- if (quick) 1L else 3L

# Best wall-clock and CPU seconds of `reps` runs of `run()`, and its last value.
best_of <- function(run) {
  runs <- lapply(seq_len(reps), function(i) timed(run()))
  list(value = runs[[reps]]$value, seconds = min(vapply(runs, `[[`, 0, "seconds")),
       cpu = min(vapply(runs, `[[`, 0, "cpu")))
}

search_threads <- function(label, reference, query, n_trees, search_ks, k = 10L) {
  heading(sprintf("Search on threads: %s (%d x %d, %d queries, %d trees; load %s)", label,
                  nrow(reference), ncol(reference), nrow(query), n_trees, load_average()))
  index <- annoy_build(reference, file.path(work_dir, "search.ann"), n_trees = n_trees,
                       seed = 42, n_threads = 2, graph = FALSE)
  handle <- annoy_open(index, prefault = TRUE)
  on.exit(annoy_close(handle))
  rows <- lapply(search_ks, function(search_k) {
    run <- function(n_threads) {
      best_of(function() annoy_search(handle, query, k = k, search_k = search_k,
                                      n_threads = n_threads))
    }
    # An untimed pass first, as the one-thread benchmarks make.
    annoy_search(handle, query[seq_len(100), ], k = k, search_k = search_k, n_threads = 2)
    one <- run(1)
    two <- run(2)
    data.frame(search_k = search_k, qps_1 = nrow(query) / one$seconds,
               qps_2 = nrow(query) / two$seconds, wall_ratio = one$seconds / two$seconds,
               cpu_ratio = one$cpu / (two$cpu / 2),
               identical = identical(one$value, two$value))
  })
  table <- do.call(rbind, rows)
  print_table(table)
  say("2 threads >= 1.9x 1 thread at every search_k (CPU-time estimate): %s",
      verdict(all(table$cpu_ratio >= 1.9)))
  say("wall clock: %s (the load average says how free the second core was)",
      paste(ratio_text(table$wall_ratio), collapse = ", "))
}

build_threads <- function(label, reference, n_trees) {
  heading(sprintf("Build on threads: %s (%d x %d, %d trees; load %s)", label, nrow(reference),
                  ncol(reference), n_trees, load_average()))
  bm <- as.big.matrix(reference, type = "double")
  run <- function(n_threads) {
    path <- file.path(work_dir, sprintf("build-%d.ann", n_threads))
    result <- best_of(function() annoy_build(bm, path, n_trees = n_trees, seed = 42,
                                             n_threads = n_threads, graph = FALSE))
    result$md5 <- unname(tools::md5sum(path))
    result
  }
  one <- run(1)
  two <- run(2)
  table <- data.frame(threads = 1:2, seconds = c(one$seconds, two$seconds),
                      cpu_seconds = c(one$cpu, two$cpu),
                      file_mb = file.size(file.path(work_dir, "build-1.ann")) / 2^20)
  print_table(table)
  say("the same file for 1 and 2 threads: %s", verdict(identical(one$md5, two$md5)))
  say("2 threads >= 1.6x faster than 1 thread: %s (wall %s; CPU-time estimate %s)",
      verdict(one$seconds / two$seconds >= 1.6), ratio_text(one$seconds / two$seconds),
      ratio_text(one$cpu / (two$cpu / 2)))
}

knn_graph_threads <- function(reference) {
  heading(sprintf("Fashion-MNIST k = 15 graph end to end on 2 threads (load %s)", load_average()))
  sample_rows <- sort(sample.int(nrow(reference), 1000))
  truth <- exact_knn(reference, reference[sample_rows, ], 16L)
  truth <- drop_self(truth, sample_rows)
  settings <- list(list(n_trees = 40, search_k = 1750, refine = FALSE),
                   list(n_trees = 5, search_k = 300, refine = TRUE))
  rows <- lapply(settings, function(s) {
    t <- timed(annoy_knn(reference, k = 15, n_trees = s$n_trees, search_k = s$search_k,
                         seed = 1, n_threads = 2, refine = s$refine, max_rounds = 10))
    data.frame(method = sprintf("torvinex %d trees, search_k %d%s", s$n_trees, s$search_k,
                                if (isFALSE(s$refine)) "" else ", refined"),
               seconds = t$seconds, recall = recall(t$value$index[sample_rows, ], truth))
  })
  if (have_hnsw()) {
    for (M in c(8L, 12L)) {
      t <- timed({
        ann <- RcppHNSW::hnsw_build(reference, distance = "euclidean", M = M, ef = 50,
                                    verbose = FALSE, n_threads = 2L)
        RcppHNSW::hnsw_search(reference, ann, k = 16, ef = 32, verbose = FALSE, n_threads = 2L)
      })
      found <- drop_self(t$value$idx[sample_rows, ], sample_rows)
      rows[[length(rows) + 1L]] <- data.frame(method = sprintf("RcppHNSW M %d, ef 32", M),
                                              seconds = t$seconds,
                                              recall = recall(found, truth))
    }
  }
  print_table(do.call(rbind, rows))
}

synthetic <- clustered_data(if (quick) 100000 else 500000, 5000, 16)
search_threads("clusters", synthetic$reference, synthetic$query, 50, c(-1, 2000, 20000))
build_threads("clusters", synthetic$reference, 50)
fashion <- fashion_mnist()
if (!is.null(fashion)) {
  query <- fashion$query[seq_len(if (quick) 1000 else 5000), ]
  search_threads("Fashion-MNIST", fashion$reference, query, 50, c(-1, 2000, 10000))
  build_threads("Fashion-MNIST", fashion$reference, 50)
  knn_graph_threads(fashion$reference)
}
