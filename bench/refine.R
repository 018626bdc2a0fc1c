# The k = 15 neighbours of every row, end to end, at recall >= 0.95 and
# >= 0.99 on 1 and 2 threads: torvinex's forest graph (build plus the
# self-search of every row) refined by annoy_refine(), against RcppHNSW (build
# plus the search of every row) and rnndescent's rnnd_knn(). Each method walks
# a ladder of settings, cheapest first, on one thread until the recall on
# 1,000 sampled rows reaches the target; the setting found is then run on two
# threads, every step of it (torvinex builds, searches and refines on the
# threads). A setting run for one target is not run again for the next, and
# torvinex's forest of a ladder step is reused by the steps after it that keep
# its trees, search_k and threads: their times add the forest's to their own
# refinement.
#
# Data: Fashion-MNIST's 60,000 training images (784 dimensions) by default;
# "clusters" gives synthetic data of 32 dimensions drawn around 1,000 centres,
# 1,000,000 rows unless --rows says otherwise. --cap S stops a method's
# ladder after a one-thread run of more than S seconds that missed the target
# (its time is then a lower bound on what the target costs it).
# Usage: Rscript bench/refine.R [fashion|clusters] [--rows N] [--cap S] [--quick]
# The peers come from bench/.peers-lib (bench/setup.sh installs them there).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

k <- 15L
margin <- 0.005
n_rows <- as.integer(bench_option("--rows", 1000000))
cap <- bench_option("--cap", Inf)
targets <- c(0.95, 0.99)

if (bench_flag("clusters")) {
  x <- clustered_data(if (quick) 20000L else n_rows, 1, 32, n_clusters = 1000)$reference
  label <- "synthetic clusters"
} else {
  data <- fashion_mnist()
  if (is.null(data)) stop("Fashion-MNIST is not installed (bench/setup.sh installs it)")
  x <- data$reference
  rm(data)
  if (quick) x <- x[seq_len(10000), ]
  label <- "Fashion-MNIST"
}
n <- nrow(x)
d <- ncol(x)
set.seed(7)
sample_rows <- sort(sample.int(n, 1000L))

heading(sprintf("kNN graph with refinement: %s (%d x %d, k = %d)", label, n, d, k))
say("Load average before: %s", load_average())
truth <- drop_self(exact_knn(x, x[sample_rows, ], k + 1L), sample_rows)

# ---------------------------------------------------------------- methods
# Each returns list(index = the sampled rows' neighbours without the row
# itself, seconds, cpu, parts = a short account of where the time went).

bm <- as.big.matrix(x)
forests <- new.env()

# The forest graph of `n_trees` trees searched with `search_k` on `n_threads`
# threads, built once and kept open for the refinements that start from it.
tvx_forest <- function(n_trees, search_k, n_threads) {
  key <- sprintf("%d-%d-%d", n_trees, search_k, n_threads)
  if (is.null(forests[[key]])) {
    built <- timed({
      index <- torvinex::annoy_build(bm, file.path(work_dir, paste0("forest-", key, ".ann")),
                           n_trees = n_trees, seed = 42, n_threads = n_threads, graph = FALSE)
      handle <- torvinex::annoy_open(index)
      graph <- torvinex::annoy_search(handle, k = k, search_k = search_k,
                                      n_threads = n_threads)
      list(handle = handle, index = graph$index)
    })
    forests[[key]] <- c(built$value, list(seconds = built$seconds, cpu = built$cpu))
  }
  forests[[key]]
}

tvx_refined <- function(setting, n_threads) {
  forest <- tvx_forest(setting$n_trees, setting$search_k, n_threads)
  refined <- timed(torvinex::annoy_refine(forest$handle, list(index = forest$index),
                                          max_rounds = 20, delta = 0.001, rho = setting$rho,
                                          seed = 1, n_threads = n_threads))
  list(index = refined$value$index[sample_rows, , drop = FALSE],
       seconds = forest$seconds + refined$seconds, cpu = forest$cpu + refined$cpu,
       parts = sprintf("forest %.1f s (recall %.3f), refine %.1f s in %d rounds", forest$seconds,
                       recall(forest$index[sample_rows, , drop = FALSE], truth), refined$seconds,
                       attr(refined$value, "refinement")$rounds))
}

hnsw_graph <- function(setting, n_threads) {
  graph <- timed({
    ann <- RcppHNSW::hnsw_build(x, distance = "euclidean", M = setting$M,
                                ef = setting$ef_construction, verbose = FALSE,
                                n_threads = n_threads)
    RcppHNSW::hnsw_search(x, ann, k = k + 1L, ef = setting$ef, verbose = FALSE,
                          n_threads = n_threads)$idx
  })
  list(index = drop_self(graph$value[sample_rows, , drop = FALSE], sample_rows),
       seconds = graph$seconds,
       cpu = graph$cpu, parts = "")
}

rnnd_graph <- function(setting, n_threads) {
  graph <- timed(do.call(rnndescent::rnnd_knn,
                         c(list(x, k = k + 1L, n_threads = n_threads, verbose = FALSE),
                           setting))$idx)
  list(index = drop_self(graph$value[sample_rows, , drop = FALSE], sample_rows),
       seconds = graph$seconds, cpu = graph$cpu, parts = "")
}

describe_setting <- function(setting) {
  if (!length(setting)) return("defaults")
  paste(names(setting), unlist(setting), sep = "=", collapse = " ")
}

# ---------------------------------------------------------------- ladders

tvx_ladder <- list(
  list(n_trees = 2L, search_k = -1L, rho = 0.5),
  list(n_trees = 2L, search_k = -1L, rho = 1),
  list(n_trees = 2L, search_k = -1L, rho = 1.5),
  list(n_trees = 2L, search_k = -1L, rho = 2),
  list(n_trees = 10L, search_k = -1L, rho = 2),
  list(n_trees = 10L, search_k = -1L, rho = 3),
  list(n_trees = 20L, search_k = -1L, rho = 3))
# RcppHNSW builds cheapest first; its `ef` is tuned for each.
hnsw_builds <- list(list(M = 8L, ef_construction = 50L), list(M = 12L, ef_construction = 100L))
hnsw_efs <- c(16L, 24L, 32L, 48L, 64L, 96L, 128L, 192L, 256L)
rnnd_ladder <- list(list(max_candidates = 8L), list(max_candidates = 12L), list(),
                    list(max_candidates = 25L), list(max_candidates = 40L))

# RcppHNSW's search of each row is independent of the others, so its `ef` is
# tuned on the sampled rows alone (with the margin) before the whole graph is
# timed: the first `ef` that reaches the target, for every build that reaches
# it at all. Each build is made once (one thread) for every target.
hnsw_tuning <- new.env()
hnsw_ladder <- function(target) {
  settings <- lapply(hnsw_builds, function(build) {
    key <- describe_setting(build)
    if (is.null(hnsw_tuning[[key]])) {
      ann <- RcppHNSW::hnsw_build(x, distance = "euclidean", M = build$M,
                                  ef = build$ef_construction, verbose = FALSE, n_threads = 1L)
      hnsw_tuning[[key]] <- vapply(hnsw_efs, function(ef) {
        found <- RcppHNSW::hnsw_search(x[sample_rows, , drop = FALSE], ann, k = k + 1L, ef = ef,
                                       verbose = FALSE, n_threads = 1L)$idx
        recall(drop_self(found, sample_rows), truth)
      }, 0)
    }
    reached <- which(hnsw_tuning[[key]] >= target + margin)
    if (length(reached)) c(build, list(ef = hnsw_efs[reached[1]]))
  })
  Filter(Negate(is.null), settings)
}

rows <- list()
add_row <- function(target, method, setting, n_threads, run) {
  r <- recall(run$index, truth)
  say("  %-10s %-40s %d thread%s: %6.1f s wall, %6.1f s CPU, recall %.4f %s", method,
      describe_setting(setting), n_threads, if (n_threads > 1) "s" else " ", run$seconds,
      run$cpu, r, run$parts)
  rows[[length(rows) + 1L]] <<- data.frame(
    target = target, method = method, setting = describe_setting(setting), threads = n_threads,
    wall = run$seconds, cpu = run$cpu, recall = r)
  r
}

# Runs already made, by method, setting and threads: a setting climbed past
# for one target is not run again for the next.
runs <- new.env()
run_once <- function(method, run, setting, n_threads) {
  key <- paste(method, describe_setting(setting), n_threads)
  if (is.null(runs[[key]])) runs[[key]] <- run(setting, n_threads)
  runs[[key]]
}

# The first setting of `ladder` whose recall reaches `target` on one thread,
# then the same on two threads.
climb <- function(target, method, ladder, run) {
  for (setting in ladder) {
    one <- run_once(method, run, setting, 1L)
    if (add_row(target, method, setting, 1L, one) >= target) {
      add_row(target, method, setting, 2L, run_once(method, run, setting, 2L))
      return(invisible(TRUE))
    }
    if (one$seconds > cap) {
      say("  %s stopped: that run took more than %.0f s below a recall of %.2f.", method, cap,
          target)
      return(invisible(FALSE))
    }
  }
  say("  %s reached no recall of %.2f on the settings tried.", method, target)
}

for (target in targets) {
  cat(sprintf("\nTarget recall %.2f:\n", target))
  climb(target, "torvinex", tvx_ladder, tvx_refined)
  if (requireNamespace("RcppHNSW", quietly = TRUE)) {
    climb(target, "RcppHNSW", hnsw_ladder(target), hnsw_graph)
  } else {
    say("  RcppHNSW skipped: not installed.")
  }
  if (requireNamespace("rnndescent", quietly = TRUE)) {
    climb(target, "rnndescent", rnnd_ladder, rnnd_graph)
  } else {
    say("  rnndescent skipped: not installed.")
  }
}
for (forest in mget(ls(forests), envir = forests)) torvinex::annoy_close(forest$handle)

versions <- vapply(c("torvinex", "RcppHNSW", "rnndescent"), function(p) {
  if (requireNamespace(p, quietly = TRUE)) as.character(utils::packageVersion(p)) else "absent"
}, "")
say("\nVersions: %s", paste(names(versions), versions, collapse = ", "))
say("Load average after: %s", load_average())
cat("\nEvery setting run (wall-clock and CPU seconds end to end, recall on the sampled rows):\n")
print_table(do.call(rbind, rows))
