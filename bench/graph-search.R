# Queries per second at recall 0.90, 0.95 and 0.99 (k = 10) and build time, on
# 1 and 2 threads: torvinex's graph search (forest of 5 trees + search
# graph, annoy_build()'s defaults), torvinex's forest search (50 trees),
# RcppHNSW (M 16 / ef_construction 200, and a cheaper M 8 / 50) and
# rnndescent (rnnd_build() + rnnd_query()). Each method walks a ladder of its
# search effort, cheapest first, over every query (after an untimed warm-up
# on 200 of them) until the recall passes 0.995; the queries per second at a
# target are the most of any setting that reaches it (timings on a busy
# machine need not fall as the effort grows; the forest's on the first 1,000
# queries). Builds and searches of a thread count use that
# many threads; the forest runs last, after the graphs.
#
# Data: Fashion-MNIST (60,000 training images indexed, the 10,000 test images
# as queries) by default; "clusters" adds 1,000,000 x 32 rows around 1,000
# centres with 10,000 held-out queries (--rows N for another size). The
# machine is shared: compare the methods within one run, and read the load
# average printed beside each build.
# Usage: Rscript bench/graph-search.R [clusters] [--no-fashion] [--rows N] [--threads 1,2] [--quick]
# The peers come from bench/.peers-lib (bench/setup.sh installs them there).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

k <- 10L
targets <- c(0.90, 0.95, 0.99)
stop_at <- 0.995
n_rows <- as.integer(bench_option("--rows", "1000000"))
thread_counts <- as.integer(strsplit(bench_option("--threads", "1,2"), ",")[[1]])

ef_ladder <- c(10L, 15L, 20L, 30L, 40L, 60L, 80L, 120L, 160L, 240L, 320L)
search_k_ladder <- c(500L, 1000L, 2000L, 4000L, 8000L, 16000L, 32000L)
epsilon_ladder <- c(0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4)

# Times the search of every query at one setting, after a warm-up.
time_search <- function(search, warm, query) {
  search(warm)
  timing <- timed(search(query))
  list(index = timing$value, seconds = timing$seconds)
}

# Walks `ladder` until the recall passes stop_at; a row per setting.
walk_ladder <- function(method, threads, ladder, search, warm, query, truth) {
  rows <- list()
  for (setting in ladder) {
    run <- time_search(function(q) search(q, setting), warm, query)
    found <- recall(run$index, truth)
    rows[[length(rows) + 1L]] <- data.frame(method = method, threads = threads,
                                            setting = setting, recall = found,
                                            qps = nrow(query) / run$seconds)
    # Each figure as it comes, so that a run stopped early still tells.
    say("  %s, %d thread(s), setting %s: recall %.4f, %.0f queries/s (load %s)", method,
        threads, format(setting), found, nrow(query) / run$seconds, load_average())
    if (found >= stop_at) break
  }
  do.call(rbind, rows)
}

run_data_set <- function(label, reference, query) {
  n <- nrow(reference)
  heading(sprintf("Graph search: %s (%d x %d indexed, %d queries, k = %d)", label, n,
                  ncol(reference), nrow(query), k))
  say("Load average before: %s", load_average())
  truth <- exact_knn(reference, query, k)
  warm <- query[seq_len(min(200L, nrow(query))), , drop = FALSE]
  # The forest answers tens of queries a second at high recall on 784
  # dimensions: it is timed on the first 1,000 queries alone.
  forest_rows <- seq_len(min(1000L, nrow(query)))
  forest_query <- query[forest_rows, , drop = FALSE]
  forest_truth <- truth[forest_rows, , drop = FALSE]
  bm <- as.big.matrix(reference)
  builds <- list()
  ladders <- list()
  note_build <- function(method, threads, seconds, extra = "") {
    builds[[length(builds) + 1L]] <<- data.frame(method = method, threads = threads,
                                                 build_s = seconds, load = load_average(),
                                                 note = extra)
    say("  %s, %d thread(s): built in %.1f s %s(load %s)", method, threads, seconds,
        if (nzchar(extra)) paste0("(", extra, ") ") else "", load_average())
  }
  for (threads in thread_counts) {
    # torvinex: the forest and its search graph, as annoy_build() makes them.
    path <- file.path(work_dir, sprintf("graph-%d.ann", threads))
    built <- timed(torvinex::annoy_build(bm, path, seed = 42, n_threads = threads))
    note_build("torvinex graph", threads, built$seconds,
               sprintf("%d trees + graph, graph file %.0f bytes/row", built$value$n_trees,
                       file.size(paste0(path, ".graph")) / n))
    handle <- torvinex::annoy_open(built$value)
    ladders[[length(ladders) + 1L]] <- walk_ladder(
      "torvinex graph", threads, ef_ladder,
      function(q, ef) torvinex::annoy_search(handle, q, k = k, ef = ef, n_threads = threads,
                                             parallel = FALSE)$index,
      warm, query, truth)
    torvinex::annoy_close(handle)

    if (have_hnsw()) {
      for (build in list(c(M = 16L, efc = 200L), c(M = 8L, efc = 50L))) {
        name <- sprintf("RcppHNSW M%d/efc%d", build[["M"]], build[["efc"]])
        built <- timed(RcppHNSW::hnsw_build(reference, distance = "euclidean", M = build[["M"]],
                                            ef = build[["efc"]], verbose = FALSE,
                                            n_threads = threads))
        note_build(name, threads, built$seconds)
        ann <- built$value
        ladders[[length(ladders) + 1L]] <- walk_ladder(
          name, threads, ef_ladder,
          function(q, ef) RcppHNSW::hnsw_search(q, ann, k = k, ef = ef, verbose = FALSE,
                                                n_threads = threads)$idx,
          warm, query, truth)
        rm(ann, built)
        invisible(gc(verbose = FALSE))
      }
    }
    if (requireNamespace("rnndescent", quietly = TRUE)) {
      built <- timed(rnndescent::rnnd_build(reference, n_threads = threads, verbose = FALSE))
      note_build("rnndescent", threads, built$seconds, "rnnd_build() defaults")
      nnd <- built$value
      ladders[[length(ladders) + 1L]] <- walk_ladder(
        "rnndescent", threads, epsilon_ladder,
        function(q, epsilon) rnndescent::rnnd_query(nnd, q, k = k, epsilon = epsilon,
                                                    n_threads = threads)$idx,
        warm, query, truth)
      rm(nnd, built)
      invisible(gc(verbose = FALSE))
    } else {
      say("rnndescent skipped: it is not installed (bench/setup.sh installs it).")
    }

    path <- file.path(work_dir, sprintf("forest-%d.ann", threads))
    built <- timed(torvinex::annoy_build(bm, path, n_trees = 50, seed = 42, n_threads = threads,
                                         graph = FALSE))
    note_build("torvinex forest", threads, built$seconds, "50 trees")
    handle <- torvinex::annoy_open(built$value)
    ladders[[length(ladders) + 1L]] <- walk_ladder(
      "torvinex forest", threads, search_k_ladder,
      function(q, search_k) torvinex::annoy_search(handle, q, k = k, search_k = search_k,
                                                   n_threads = threads, parallel = FALSE)$index,
      warm, forest_query, forest_truth)
    torvinex::annoy_close(handle)
    rm(handle)
    invisible(gc(verbose = FALSE))

  }
  ladder <- do.call(rbind, ladders)
  builds <- do.call(rbind, builds)
  say("\nEvery setting measured (setting: ef, search_k or epsilon):")
  print_table(ladder)
  say("\nBuilds:")
  print_table(builds)

  # The most queries per second of the settings reaching each target.
  at_target <- function(method, threads, target) {
    rows <- ladder[ladder$method == method & ladder$threads == threads &
                   ladder$recall >= target, ]
    if (!nrow(rows)) return(NA_real_)
    max(rows$qps)
  }
  summary <- unique(ladder[c("method", "threads")])
  for (target in targets) {
    summary[[sprintf("qps_at_%.2f", target)]] <- mapply(at_target, summary$method,
                                                        summary$threads, target)
  }
  summary <- merge(summary, builds[c("method", "threads", "build_s")], sort = FALSE)
  say("\nQueries per second at each recall target, and build seconds:")
  print_table(summary)

  # The graph's queries per second against a peer's at a recall target; a
  # peer that never reaches the target in its ladder leaves the graph ahead.
  compare <- function(threads, target, graph_qps, peer_qps, peer, at_least) {
    if (is.na(peer_qps)) {
      say("%d thread(s), recall %.2f: %s never reaches it: %s", threads, target, peer,
          verdict(!is.na(graph_qps)))
      return(invisible())
    }
    ratio <- graph_qps / peer_qps
    say("%d thread(s), recall %.2f: graph / %s = %.2fx (target %s %gx): %s", threads, target,
        peer, ratio, if (at_least > 1) ">=" else ">", at_least,
        verdict(if (at_least > 1) ratio >= at_least else ratio > at_least))
  }
  for (threads in thread_counts) {
    row <- function(method) summary[summary$method == method & summary$threads == threads, ]
    graph <- row("torvinex graph")
    hnsw <- row("RcppHNSW M16/efc200")
    nnd <- row("rnndescent")
    for (target in c(0.95, 0.99)) {
      column <- sprintf("qps_at_%.2f", target)
      if (nrow(hnsw)) compare(threads, target, graph[[column]], hnsw[[column]], "RcppHNSW M16", 1.2)
      if (nrow(nnd)) compare(threads, target, graph[[column]], nnd[[column]], "rnndescent", 1)
    }
    if (nrow(hnsw)) {
      ratio <- graph$build_s / hnsw$build_s
      say("%d thread(s): build of forest + graph / RcppHNSW M16 = %.2f (target <= 0.33): %s",
          threads, ratio, verdict(ratio <= 1 / 3))
    }
  }
}

if (!bench_flag("--no-fashion")) {
  data <- fashion_mnist()
  if (!is.null(data)) {
    if (quick) data <- list(reference = data$reference[1:10000, ], query = data$query[1:1000, ])
    run_data_set("Fashion-MNIST", data$reference, data$query)
    rm(data)
  }
}
if (bench_flag("clusters")) {
  data <- clustered_data(if (quick) 20000L else n_rows, if (quick) 1000L else 10000L, 32,
                         n_clusters = 1000)
  run_data_set("clustered rows", data$reference, data$query)
}
