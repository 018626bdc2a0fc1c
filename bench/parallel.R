# Searches spread over workers of the future framework, through the exported
# functions. First, queries per wall-clock second of annoy_search() in one
# process and on 2 workers (multisession and multicore), for an R matrix query
# returning R matrices and for a big.matrix query writing big.matrix outputs.
# Second, the k = 15 neighbour graph of Fashion-MNIST's training images end to
# end (annoy_knn(): build in the parent, self-search on 2 workers) against
# RcppHNSW with 2 threads, each tuned on sampled rows to the cheapest setting
# tried that reaches recall 0.95 (plus a margin). Falls back to synthetic
# clustered data without Fashion-MNIST.
# Usage: Rscript bench/parallel.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

if (!requireNamespace("future", quietly = TRUE)) {
  say("Skipped: the future package is not installed (tools/install-deps.R installs it).")
  quit(save = "no")
}

n_workers <- 2L
reps <- if (quick) 2L else 3L
data <- fashion_mnist()
if (is.null(data)) {
  say("Using synthetic clustered data (100,000 x 128, 10,000 queries) instead.")
  data <- clustered_data(100000, 10000, 128)
  label <- "synthetic clustered"
} else {
  label <- "Fashion-MNIST"
}
x <- data$reference
query <- data$query
rm(data)
if (quick) {
  x <- x[seq_len(10000), ]
  query <- query[seq_len(2000), ]
}
n <- nrow(x)
d <- ncol(x)
m <- nrow(query)
x_big <- as.big.matrix(x, type = "double", shared = TRUE)

# Switches to `engine` ("sequential", "multisession" or "multicore") and runs
# a small untimed search, so that workers are started, have loaded torvinex
# and the index pages are in the page cache before any timing. Returns the
# process ids of multisession workers, whose CPU time is read from /proc.
use_engine <- function(engine, index) {
  switch(engine,
    sequential = future::plan(future::sequential),
    multisession = future::plan(future::multisession, workers = n_workers),
    multicore = future::plan(future::multicore, workers = n_workers))
  annoy_search(index, query[seq_len(min(m, 400L)), ], k = 10, search_k = 100, parallel = TRUE)
  if (engine != "multisession") return(integer())
  # Futures that sleep occupy every worker at once, so each reports its pid.
  probes <- lapply(seq_len(n_workers), function(i) {
    future::future({
      Sys.sleep(1)
      Sys.getpid()
    }, seed = NULL)
  })
  unique(unlist(lapply(probes, future::value)))
}

# CPU seconds used so far by the multisession workers `pids` and by the
# finished children of this process (multicore forks). Forks are reaped a
# moment after their result arrives, so it waits briefly before reading.
worker_cpu <- function(pids) {
  Sys.sleep(0.5)
  ticks <- vapply(pids, function(pid) {
    fields <- strsplit(sub("^.*\\) ", "", readLines(sprintf("/proc/%d/stat", pid))), " ")[[1]]
    sum(as.numeric(fields[12:13]))
  }, numeric(1))
  times <- proc.time()
  sum(ticks) / 100 + times[["user.child"]] + times[["sys.child"]]
}

# Runs `expr` once and returns its value, wall-clock seconds, this process's
# CPU seconds and the workers' CPU seconds.
timed_workers <- function(expr, pids) {
  before <- worker_cpu(pids)
  r <- timed(expr)
  r$worker_cpu <- worker_cpu(pids) - before
  r
}
engines <- c("sequential", "multisession", "multicore")
if (!future::supportsMulticore()) {
  say("multicore is skipped: forked processes are not supported here.")
  engines <- setdiff(engines, "multicore")
}

# ---------------------------------------------------------------- throughput

k <- 10L
n_trees <- 25L
search_k <- 4000L
heading(sprintf("Search on workers: %s (%d x %d reference, %d queries, k = %d, %d trees, search_k = %d, best of %d)",
                label, n, d, m, k, n_trees, search_k, reps))
say("Load average before: %s", load_average())
index_path <- file.path(work_dir, "parallel.ann")
built <- timed(annoy_build(x_big, index_path, n_trees = n_trees, seed = 42, graph = FALSE))
index <- built$value
say("Index built in %.1f s (%.0f MB).", built$seconds, file.size(index_path) / 1e6)
query_big <- as.big.matrix(query, type = "double", shared = TRUE)
index_out <- big.matrix(m, k, type = "integer", shared = TRUE)
distance_out <- big.matrix(m, k, type = "double", shared = TRUE)

forms <- list(
  "R matrix -> R matrices" = function() {
    annoy_search(index, query, k = k, search_k = search_k, parallel = TRUE)
  },
  "big.matrix -> big.matrix" = function() {
    annoy_search(index, query_big, k = k, search_k = search_k, index_out = index_out,
                 distance_out = distance_out, parallel = TRUE)
    list(index = index_out[, ])
  }
)
# How far two threads of one process scale on this machine at the moment:
# RcppHNSW's search with 1 and 2 threads, timed in the same repetitions.
hnsw_scaling <- have_hnsw()
if (hnsw_scaling) {
  hnsw_index <- RcppHNSW::hnsw_build(x, distance = "euclidean", M = 8L, ef = 50L,
                                     n_threads = n_workers)
}
hnsw_best <- c(Inf, Inf)
best <- list()
answers <- list()
for (rep in seq_len(reps)) {
  if (hnsw_scaling) {
    for (threads in 1:2) {
      r <- timed(RcppHNSW::hnsw_search(query, hnsw_index, k = k, ef = 64L, n_threads = threads))
      hnsw_best[threads] <- min(hnsw_best[threads], r$seconds)
    }
  }
  for (engine in engines) {
    pids <- use_engine(engine, index)
    for (form in names(forms)) {
      r <- timed_workers(forms[[form]](), pids)
      key <- paste(engine, form, sep = "|")
      if (is.null(best[[key]]) || r$seconds < best[[key]]$seconds) best[[key]] <- r
      answers[[key]] <- r$value$index
    }
  }
}
future::plan(future::sequential)
same <- vapply(names(answers), function(key) {
  identical(answers[[key]], answers[[paste("sequential", sub(".*\\|", "", key), sep = "|")]])
}, logical(1))
table <- data.frame(engine = sub("\\|.*", "", names(best)), form = sub(".*\\|", "", names(best)),
                    workers = ifelse(startsWith(names(best), "sequential"), 1L, n_workers),
                    seconds = vapply(best, `[[`, 0, "seconds"),
                    cpu = vapply(best, `[[`, 0, "cpu"),
                    worker_cpu = vapply(best, `[[`, 0, "worker_cpu"), stringsAsFactors = FALSE)
table$qps <- m / table$seconds
# On cores shared with other work the wall clock understates what workers
# gain; the CPU estimate takes the time a search would take on idle cores:
# the parent's CPU time plus an even share of the workers' CPU time.
table$cpu_path <- table$cpu + table$worker_cpu / table$workers
sequential_of <- function(column, i) {
  table[[column]][table$engine == "sequential" & table$form == table$form[i]]
}
table$speedup <- vapply(seq_len(nrow(table)), function(i) {
  table$qps[i] / sequential_of("qps", i)
}, numeric(1))
table$speedup_cpu <- vapply(seq_len(nrow(table)), function(i) {
  sequential_of("cpu_path", i) / table$cpu_path[i]
}, numeric(1))
table$identical <- same[names(best)]
cat("\nQueries per wall-clock second (qps), best of the repetitions; speedup over one process on the wall",
    "\nclock and from CPU times (parent CPU + workers' CPU / workers); results identical to one process:\n")
print_table(table[c("engine", "workers", "form", "seconds", "qps", "cpu", "worker_cpu", "speedup",
                    "speedup_cpu", "identical")])
lowest <- min(table$speedup[table$workers > 1])
lowest_cpu <- min(table$speedup_cpu[table$workers > 1])
say("Target: %d workers >= 1.8x the QPS of one: %s on the wall clock (lowest %s), %s from CPU times (lowest %s).",
    n_workers, verdict(lowest >= 1.8 && all(table$identical)), ratio_text(lowest),
    verdict(lowest_cpu >= 1.8 && all(table$identical)), ratio_text(lowest_cpu))
if (hnsw_scaling) {
  say("For scale: RcppHNSW's search (ef = 64) on 2 threads gives %s the QPS of 1 thread at the same time (%.0f and %.0f QPS).",
      ratio_text(hnsw_best[1] / hnsw_best[2]), m / hnsw_best[1], m / hnsw_best[2])
  rm(hnsw_index)
}
say("Load average after: %s", load_average())
unlink(c(index_path, paste0(index_path, ".meta")))
rm(index_out, distance_out, query_big)

# ---------------------------------------------------------------- kNN graph

k <- 15L
target <- 0.95
margin <- 0.01
set.seed(7)
sample_rows <- sort(sample.int(n, if (quick) 300L else 1000L))
scale <- n / length(sample_rows)
heading(sprintf("kNN graph on %d workers: %s (%d x %d, k = %d, recall target %.2f)",
                n_workers, label, n, d, k, target))
say("Load average before: %s", load_average())
truth <- drop_self(exact_knn(x, x[sample_rows, ], k + 1L), sample_rows)
sample_query <- x[sample_rows, ]

# Tuning: for each build setting, the smallest search setting whose recall on
# the sample reaches the target plus the margin, and the wall-clock time that
# the build and the sample's search predict for all rows on the workers or
# threads (search time divided by their number).
cat("\nTuning on", length(sample_rows), "sampled rows:\n")
tvx_best <- NULL
for (trees in if (quick) c(10L, 20L) else c(10L, 20L, 40L)) {
  path <- file.path(work_dir, sprintf("graph-%d.ann", trees))
  built <- timed(annoy_build(x_big, path, n_trees = trees, seed = 42, graph = FALSE))
  for (sk in c(250L, 500L, 1000L, 2000L, 4000L, 8000L, 16000L, 32000L)) {
    s <- timed(annoy_search(built$value, sample_query, k = k + 1L, search_k = sk))
    r <- recall(drop_self(s$value$index, sample_rows), truth)
    estimate <- built$seconds + s$seconds * scale / n_workers
    say("  torvinex n_trees=%d search_k=%d: recall %.4f, predicted %.1f s", trees, sk, r, estimate)
    if (r >= target + margin) break
  }
  unlink(c(path, paste0(path, ".meta")))
  if (r >= target + margin && (is.null(tvx_best) || estimate < tvx_best$estimate)) {
    tvx_best <- list(n_trees = trees, search_k = sk, estimate = estimate)
  }
}

hnsw_ok <- have_hnsw()
hnsw_best <- NULL
if (hnsw_ok) {
  for (setting in list(c(8L, 50L), c(16L, 100L))) {
    built <- timed(RcppHNSW::hnsw_build(x, distance = "euclidean", M = setting[1],
                                        ef = setting[2], n_threads = n_workers))
    for (ef in c(16L, 24L, 32L, 48L, 64L, 96L, 128L, 192L, 256L, 384L, 512L)) {
      s <- timed(RcppHNSW::hnsw_search(sample_query, built$value, k = k + 1L, ef = ef,
                                       n_threads = n_workers))
      r <- recall(drop_self(s$value$idx, sample_rows), truth)
      estimate <- built$seconds + s$seconds * scale
      say("  RcppHNSW M=%d ef_construction=%d ef=%d: recall %.4f, predicted %.1f s", setting[1],
          setting[2], ef, r, estimate)
      if (r >= target + margin) break
    }
    if (r >= target + margin && (is.null(hnsw_best) || estimate < hnsw_best$estimate)) {
      hnsw_best <- list(M = setting[1], ef_construction = setting[2], ef = ef, estimate = estimate)
    }
    rm(built)
  }
}

# The whole graphs at the chosen settings, end to end and timed on the wall
# clock. torvinex reads the shared big.matrix (its workers attach it); the
# workers are started beforehand, as a plan set at the top of a script would.
rows <- list()
if (!is.null(tvx_best)) {
  warm <- annoy_build(x[seq_len(500), ], file.path(work_dir, "warm.ann"), n_trees = 2, seed = 1, graph = FALSE)
  pids <- use_engine("multisession", warm)
  graph <- timed_workers(annoy_knn(x_big, k = k, n_trees = tvx_best$n_trees, search_k = tvx_best$search_k,
                           seed = 42, parallel = TRUE), pids)
  future::plan(future::sequential)
  rows[[length(rows) + 1]] <- data.frame(
    method = sprintf("torvinex, %d multisession workers", n_workers),
    setting = sprintf("n_trees=%d search_k=%d", tvx_best$n_trees, tvx_best$search_k),
    seconds = graph$seconds, cpu = graph$cpu + graph$worker_cpu,
    recall = recall(graph$value$index[sample_rows, , drop = FALSE], truth))
  rm(graph)
} else {
  say("torvinex reached no recall of %.2f on the grid tried.", target + margin)
}
if (!is.null(hnsw_best)) {
  graph <- timed({
    ann <- RcppHNSW::hnsw_build(x, distance = "euclidean", M = hnsw_best$M,
                                ef = hnsw_best$ef_construction, n_threads = n_workers)
    RcppHNSW::hnsw_search(x, ann, k = k + 1L, ef = hnsw_best$ef, n_threads = n_workers)
  })
  rows[[length(rows) + 1]] <- data.frame(
    method = sprintf("RcppHNSW, %d threads", n_workers),
    setting = sprintf("M=%d ef_construction=%d ef=%d", hnsw_best$M, hnsw_best$ef_construction,
                      hnsw_best$ef),
    seconds = graph$seconds, cpu = graph$cpu,
    recall = recall(drop_self(graph$value$idx[sample_rows, , drop = FALSE], sample_rows), truth))
  rm(graph)
} else if (hnsw_ok) {
  say("RcppHNSW reached no recall of %.2f on the grid tried.", target + margin)
}
if (length(rows)) {
  table <- do.call(rbind, rows)
  cat("\nWhole graph: wall-clock seconds end to end (build and search), CPU seconds of all processes",
      "\nand threads, recall on the sampled rows:\n")
  print_table(table)
  if (nrow(table) == 2) {
    ratio <- table$seconds[2] / table$seconds[1]
    ok <- ratio > 1 && all(table$recall >= target)
    say("Target: the graph at recall >= %.2f on %d workers faster end to end than RcppHNSW with %d threads: %s (RcppHNSW takes %s torvinex's time).",
        target, n_workers, n_workers, verdict(ok), ratio_text(ratio))
  }
}
say("Load average after: %s", load_average())
