# The start-up and helpers shared by the benchmark scripts: the argument
# reader, the package's functions, the reference C++ program, the peers, data
# sets, exact neighbours, recall and printing. Every script measures the
# torvinex installed in the library, never the source tree, and starts with
# the one line
#   source(file.path(dirname(sub("^--file=", "", grep("^--file=",
#     commandArgs(FALSE), value = TRUE)[1])), "common.R"))
# which finds this file beside the script however it is run.

suppressPackageStartupMessages({
  library(bigmemory)
  library(torvinex)
})

options(width = 160)  # keeps each table on one line per row

# ---------------------------------------------------------------- arguments

# The script's arguments: flags (`--quick`, `--knn`, `clusters`) and options
# with a value after them (`--rows 20000`).
bench_args <- commandArgs(trailingOnly = TRUE)

# Whether flag `name` was given.
bench_flag <- function(name) name %in% bench_args

# The value given after option `name`, of the type of `default` (a number or
# a string), or `default` when the option was not given.
bench_option <- function(name, default) {
  at <- match(name, bench_args)
  if (is.na(at)) return(default)
  if (at == length(bench_args)) stop("option ", name, " needs a value after it", call. = FALSE)
  value <- bench_args[at + 1L]
  if (is.numeric(default)) as.numeric(value) else value
}

# --quick: small data, for checking that a script runs, not for figures.
quick <- bench_flag("--quick")
# The script run (NA when this file is sourced from a session), and the
# bench folder, also for the scripts in its child/ folder, which other
# scripts start in child processes.
bench_script <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) normalizePath(sub("^--file=", "", file_arg[1])) else NA_character_
})
in_child <- !is.na(bench_script) && basename(dirname(bench_script)) == "child"
bench_dir <- if (is.na(bench_script)) "bench" else {
  dirname(if (in_child) dirname(bench_script) else bench_script)
}
# The path of `script`, one of the scripts started in child processes.
child_script <- function(script) file.path(bench_dir, "child", script)
# The peers, installed for the benchmarks alone by setup.sh.
peers_lib <- file.path(bench_dir, ".peers-lib")
if (dir.exists(peers_lib)) .libPaths(c(peers_lib, .libPaths()))

# Index and data files live under R's temporary directory, which R
# removes when the script ends.
work_dir <- tempfile("torvinex-bench-")
dir.create(work_dir)

say <- function(...) cat(sprintf(...), "\n", sep = "")

# Other work on the machine skews every figure: the load average is printed
# with each benchmark so that a noisy run can be recognised.
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
heading <- function(text) cat("\n== ", text, " ==\n", sep = "")

# Every benchmark's output begins with the header of its results file.
source(file.path(bench_dir, "results-header.R"))
if (!is.na(bench_script) && !in_child) {
  cat(results_header(bench_script, bench_args), sep = "\n")
}

# ---------------------------------------------------------------- torvinex

tvx_block_size <- 1024L

# Builds a euclidean index of the big.matrix `bm` at `path`, without a search
# graph, on one thread; returns the index object.
tvx_build <- function(bm, path, n_trees, seed = 42L) {
  torvinex::annoy_build(bm, path, metric = "euclidean", n_trees = n_trees, seed = seed,
                        block_size = tvx_block_size, n_threads = 1, graph = FALSE)
}

# Opens a handle of the index object; `prefault` maps every page of the
# index up front.
tvx_open <- function(index, prefault = TRUE) torvinex::annoy_open(index, prefault = prefault)

tvx_close <- function(handle) torvinex::annoy_close(handle)

# Neighbours of the rows of the R matrix `query` (or of every indexed row,
# itself left out, when `query` is NULL) through a handle, or through an
# index object loaded for the call (the one-shot search); the forest on one
# thread in this process. Returns list(index, distance).
tvx_search <- function(index, query, k, search_k) {
  torvinex::annoy_search(index, query, k = k, search_k = search_k, block_size = tvx_block_size,
                         parallel = FALSE, n_threads = 1, method = "forest")
}

# ---------------------------------------------------------------- timing

# CPU seconds of this process (all its threads). On a machine shared with
# other work, the CPU time of a single-threaded task is far steadier than its
# wall-clock time, so the ratios are taken from CPU times.
cpu_seconds <- function() {
  times <- proc.time()
  times[["user.self"]] + times[["sys.self"]]
}

# Runs `expr` once and returns list(value, seconds = wall clock, cpu); unless
# `collect` is FALSE, collects garbage first so that a collection owed by
# earlier work does not land inside the timing.
timed <- function(expr, collect = TRUE) {
  if (collect) invisible(gc(verbose = FALSE))
  start_cpu <- cpu_seconds()
  start <- Sys.time()
  value <- expr
  list(value = value, seconds = as.numeric(difftime(Sys.time(), start, units = "secs")),
       cpu = cpu_seconds() - start_cpu)
}

# ---------------------------------------------------------------- memory

# The memory figures of this process (kB, from /proc/self/status).
memory_status <- function() {
  lines <- readLines("/proc/self/status")
  fields <- c("VmHWM", "VmRSS", "RssAnon", "RssFile")
  vapply(fields, function(field) {
    as.numeric(sub("^[^:]+:\\s+([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), lines,
                                                          value = TRUE)))
  }, numeric(1))
}

read_rss_anon <- function(pid) {
  lines <- tryCatch(readLines(sprintf("/proc/%s/status", pid)), error = function(e) character(),
                    warning = function(w) character())
  state <- grep("^State:", lines, value = TRUE)
  anon <- grep("^RssAnon:", lines, value = TRUE)
  # An exiting process has released its memory and lists no Rss lines.
  if (!length(anon) || any(grepl("zombie", state))) return(NA_real_)
  as.numeric(sub("^[^:]+:\\s+([0-9]+).*$", "\\1", anon))
}

# Runs the script `script` of child/ with `args` in a fresh Rscript process,
# which writes its process id to `pid_file` and "phase build" to its output
# when its build starts, and samples the process's anonymous memory every
# 20 ms from then on. Returns list(out = its output lines, peak = the
# largest RssAnon sampled, kB); stops when the process printed no "status"
# line (as memory_status() figures).
run_sampled_child <- function(script, args, dir) {
  pid_file <- file.path(dir, "child.pid")
  out_file <- file.path(dir, "child.out")
  unlink(c(pid_file, out_file))
  system2(file.path(R.home("bin"), "Rscript"), shQuote(c(child_script(script), args, pid_file)),
          stdout = out_file, stderr = out_file, wait = FALSE)
  while (!file.exists(pid_file) || !length(readLines(pid_file, warn = FALSE))) Sys.sleep(0.02)
  pid <- readLines(pid_file)
  peak <- NA_real_
  repeat {
    anon <- read_rss_anon(pid)
    if (is.na(anon)) break
    if (any(grepl("^phase build", readLines(out_file, warn = FALSE)))) peak <- max(peak, anon, na.rm = TRUE)
    Sys.sleep(0.02)
  }
  out <- readLines(out_file)
  if (!any(grepl("^status ", out))) stop("the build process failed:\n", paste(out, collapse = "\n"))
  list(out = out, peak = peak)
}

# ---------------------------------------------------------------- data

# Reference rows and query rows drawn around the same cluster centres.
clustered_data <- function(n, n_query, n_dim, n_clusters = 100, seed = 1) {
  set.seed(seed)
  centres <- matrix(rnorm(n_clusters * n_dim, sd = 2), n_clusters, n_dim)
  draw <- function(m) centres[sample.int(n_clusters, m, replace = TRUE), , drop = FALSE] +
    matrix(rnorm(m * n_dim), m, n_dim)
  list(reference = draw(n), query = draw(n_query))
}

fashion_mnist_dir <- function() {
  files <- tryCatch(suppressWarnings(system2("dpkg", c("-L", "dataset-fashion-mnist"),
                                             stdout = TRUE, stderr = FALSE)),
                    error = function(e) character())
  train <- grep("train-images-idx3-ubyte", files, value = TRUE)
  if (length(train) && file.exists(train[1])) dirname(train[1]) else NULL
}

# An idx3 image file (gzip-compressed or not) as a matrix of one image a row.
read_idx_images <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  magic <- readBin(con, "integer", 1, size = 4, endian = "big")
  if (magic != 2051L) stop("not an idx3 image file: ", path)
  dims <- readBin(con, "integer", 3, size = 4, endian = "big")
  pixels <- as.double(as.integer(readBin(con, "raw", prod(dims))))
  # The file holds one image after another: fill a row per image.
  t(matrix(pixels, nrow = dims[2] * dims[3], ncol = dims[1]))
}

# Fashion-MNIST's 60,000 training images as reference and 10,000 test images
# as queries, or NULL (with a line saying so) when Debian's package is absent.
fashion_mnist <- function() {
  dir <- fashion_mnist_dir()
  if (is.null(dir)) {
    say("Fashion-MNIST skipped: install Debian's dataset-fashion-mnist (bench/setup.sh).")
    return(NULL)
  }
  find <- function(stem) list.files(dir, pattern = paste0("^", stem), full.names = TRUE)[1]
  list(reference = read_idx_images(find("train-images-idx3-ubyte")),
       query = read_idx_images(find("t10k-images-idx3-ubyte")))
}

# Writes `x` as float32 values, row after row, for the reference program.
write_f32 <- function(x, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  rows_per_chunk <- max(1L, as.integer(4e6 / ncol(x)))
  for (start in seq(1L, nrow(x), by = rows_per_chunk)) {
    rows <- start:min(nrow(x), start + rows_per_chunk - 1L)
    writeBin(as.vector(t(x[rows, , drop = FALSE])), con, size = 4)
  }
  path
}

read_i32_matrix <- function(path, n_row, n_col) {
  matrix(readBin(path, "integer", n_row * n_col, size = 4), n_row, n_col, byrow = TRUE)
}

# ---------------------------------------------------------------- the limit

limit_state <- new.env()

# Path of the reference program, compiled on first use with -O3 -march=native
# against the Annoy headers shipped in RcppAnnoy; NULL when g++ is missing.
limit_program <- function() {
  if (!is.null(limit_state$path)) return(limit_state$path)
  if (!nzchar(Sys.which("g++"))) {
    say("The C++ limit is skipped: g++ is not installed.")
    limit_state$path <- NULL
    return(NULL)
  }
  exe <- file.path(work_dir, "limit")
  include <- system.file("include", package = "RcppAnnoy")
  out <- suppressWarnings(system2("g++", c("-O3", "-march=native", "-std=c++17", "-fopenmp-simd",
                                           "-pthread", paste0("-I", shQuote(include)),
                                           shQuote(file.path(bench_dir, "limit.cpp")), "-o",
                                           shQuote(exe)), stdout = TRUE, stderr = TRUE))
  if (!file.exists(exe)) stop("compiling the C++ limit failed:\n", paste(out, collapse = "\n"))
  limit_state$path <- exe
  exe
}

run_limit <- function(...) {
  args <- as.character(c(...))
  out <- suppressWarnings(system2(limit_program(), shQuote(args), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("the C++ limit failed: ", paste(out, collapse = "\n"))
  out
}

# list(seconds = wall clock, cpu) from the program's "LABEL WALL CPU" line.
limit_seconds <- function(out, label) {
  line <- grep(paste0("^", label, " "), out, value = TRUE)
  fields <- as.numeric(strsplit(line[1], " ")[[1]][2:3])
  list(seconds = fields[1], cpu = fields[2])
}

# Builds the index of the float file `data_path` (n x d) at `index_path`;
# returns list(seconds, cpu) of add_item + build.
limit_build <- function(data_path, n, d, index_path, n_trees, seed = 42L) {
  limit_seconds(run_limit("build", data_path, n, d, index_path, n_trees, seed), "build_seconds")
}

# Searches the index at `index_path` for the float query file; returns
# list(index = m x k neighbour numbers, seconds, cpu) of the search loop.
limit_search <- function(index_path, n, d, query_path, m, k, search_k) {
  out_path <- file.path(work_dir, "limit-result.bin")
  on.exit(unlink(out_path))
  times <- limit_seconds(run_limit("search", index_path, n, d, query_path, m, k, search_k,
                                   out_path), "search_seconds")
  c(list(index = read_i32_matrix(out_path, m, k)), times)
}

# ---------------------------------------------------------------- exact neighbours

# Exact k nearest reference rows (1-based, nearest first) of each query row,
# by the reference program's brute force on two threads, or by matrix
# products in chunks when g++ is missing.
exact_knn <- function(reference, query, k) {
  if (!is.null(limit_program())) {
    ref_path <- write_f32(reference, file.path(work_dir, "exact-ref.bin"))
    query_path <- write_f32(query, file.path(work_dir, "exact-query.bin"))
    out_path <- file.path(work_dir, "exact-result.bin")
    on.exit(unlink(c(ref_path, query_path, out_path)))
    run_limit("exact", ref_path, nrow(reference), ncol(reference), query_path, nrow(query), k,
              out_path, 2L)
    return(read_i32_matrix(out_path, nrow(query), k))
  }
  ref_norms <- rowSums(reference^2)
  result <- matrix(0L, nrow(query), k)
  for (start in seq(1L, nrow(query), by = 256L)) {
    rows <- start:min(nrow(query), start + 255L)
    d2 <- outer(rowSums(query[rows, , drop = FALSE]^2), ref_norms, "+") -
      2 * tcrossprod(query[rows, , drop = FALSE], reference)
    result[rows, ] <- t(apply(d2, 1, function(d) order(d)[seq_len(k)]))
  }
  result
}

# Mean share of the true k neighbours found, row by row.
recall <- function(found, truth) {
  k <- ncol(truth)
  hits <- vapply(seq_len(nrow(truth)), function(i) {
    length(intersect(found[i, seq_len(min(k, ncol(found)))], truth[i, ]))
  }, numeric(1))
  mean(hits) / k
}

# Drops each row's own number from `neighbours` (k + 1 columns, rows given by
# `rows`), or its last column when the row is not among them (duplicates).
drop_self <- function(neighbours, rows) {
  k <- ncol(neighbours) - 1L
  t(vapply(seq_along(rows), function(i) {
    others <- neighbours[i, neighbours[i, ] != rows[i]]
    others[seq_len(k)]
  }, integer(k)))
}

# ---------------------------------------------------------------- peers

have_hnsw <- function() {
  ok <- requireNamespace("RcppHNSW", quietly = TRUE)
  if (!ok) say("RcppHNSW skipped: it is not installed (bench/setup.sh installs it).")
  ok
}

hnsw_build <- function(x, M = 16L, ef_construction = 200L) {
  RcppHNSW::hnsw_build(x, distance = "euclidean", M = M, ef = ef_construction,
                       verbose = FALSE, n_threads = 1L)
}

hnsw_search <- function(ann, query, k, ef) {
  RcppHNSW::hnsw_search(query, ann, k = k, ef = ef, verbose = FALSE, n_threads = 1L)
}

# RcppAnnoy's R class building the same index, item by item from R.
rcppannoy_build <- function(x, path, n_trees, seed = 42L) {
  index <- new(RcppAnnoy::AnnoyEuclidean, ncol(x))
  index$setSeed(seed)
  for (i in seq_len(nrow(x))) index$addItem(i - 1L, x[i, ])
  index$build(n_trees)
  index$save(path)
  index$unload()
  invisible(path)
}

rcppannoy_open <- function(path, n_dim) {
  index <- new(RcppAnnoy::AnnoyEuclidean, n_dim)
  index$load(path)
  index
}

# Neighbours of each query row, one call per row as an R user would make.
rcppannoy_search <- function(index, query, k, search_k) {
  result <- matrix(0L, nrow(query), k)
  if (search_k == -1L) {
    for (i in seq_len(nrow(query))) result[i, ] <- index$getNNsByVector(query[i, ], k)
  } else {
    for (i in seq_len(nrow(query))) {
      result[i, ] <- index$getNNsByVectorList(query[i, ], k, search_k, FALSE)$item
    }
  }
  result + 1L
}

# ---------------------------------------------------------------- printing

print_table <- function(df, digits = 3) {
  numeric_cols <- vapply(df, is.double, logical(1))
  df[numeric_cols] <- lapply(df[numeric_cols], function(v) signif(v, digits + 1))
  print(df, row.names = FALSE)
}

verdict <- function(ok) if (isTRUE(ok)) "met" else "NOT met"

ratio_text <- function(x) sprintf("%.3fx", x)

# ---------------------------------------------------------------- search benchmark

# Queries per second and recall@k of every searcher on one data set. The
# Annoy searchers share one index file built by torvinex; each repetition runs
# them one after the other at every search_k and the best time of the
# repetitions is kept, so a slow spell of the machine hits them alike.
search_benchmark <- function(label, reference, query, n_trees, reps, k = 10L,
                             search_ks = c(-1L, 1000L, 5000L, 20000L),
                             efs = c(10L, 20L, 50L, 100L, 200L), hnsw_M = 16L,
                             hnsw_ef_construction = 100L, rcppannoy_target = NULL) {
  n <- nrow(reference)
  d <- ncol(reference)
  m <- nrow(query)
  heading(sprintf("Search: %s (%d x %d reference, %d queries, k = %d, %d trees, best of %d)",
                  label, n, d, m, k, n_trees, reps))
  say("Load average before: %s", load_average())
  index_path <- file.path(work_dir, "search.ann")
  on.exit(unlink(paste0(index_path, c("", ".meta", ".lock"))), add = TRUE)
  built <- timed(tvx_build(as.big.matrix(reference), index_path, n_trees))
  say("Index built by torvinex in %.1f s (%.0f MB).", built$seconds, file.size(index_path) / 1e6)
  truth <- exact_knn(reference, query, k)

  have_limit <- !is.null(limit_program())
  if (have_limit) query_path <- write_f32(query, file.path(work_dir, "search-query.bin"))
  handle <- tvx_open(built$value)
  on.exit(tvx_close(handle), add = TRUE)
  annoy <- rcppannoy_open(index_path, d)
  on.exit(annoy$unload(), add = TRUE)

  results <- new.env()
  cpu_by_rep <- new.env()
  record <- function(method, setting, timing, found) {
    key <- paste(method, setting)
    cpu_by_rep[[key]] <- c(cpu_by_rep[[key]], timing$cpu)
    old <- results[[key]]
    if (is.null(old)) {
      results[[key]] <- data.frame(method = method, setting = setting, seconds = timing$seconds,
                                   cpu = timing$cpu, recall = recall(found, truth))
    } else {
      old$seconds <- min(old$seconds, timing$seconds)
      old$cpu <- min(old$cpu, timing$cpu)
      results[[key]] <- old
    }
  }
  # Each searcher first answers the first 100 queries untimed, as the limit
  # does before its timed loop, so that all start from the same warm caches
  # (garbage is collected before that warm-up rather than after it).
  warm <- query[seq_len(min(m, 100L)), , drop = FALSE]
  warmed_timing <- function(warm_up, run) {
    invisible(gc(verbose = FALSE))
    warm_up()
    timed(run(), collect = FALSE)
  }
  for (rep in seq_len(reps)) {
    for (search_k in search_ks) {
      setting <- sprintf("search_k=%d", search_k)
      if (have_limit) {
        r <- limit_search(index_path, n, d, query_path, m, k, search_k)
        record("limit", setting, r, r$index)
      }
      r <- warmed_timing(function() tvx_search(handle, warm, k, search_k),
                         function() tvx_search(handle, query, k, search_k))
      record("torvinex handle", setting, r, r$value$index)
      r <- warmed_timing(function() tvx_search(built$value, warm, k, search_k),
                         function() tvx_search(built$value, query, k, search_k))
      record("torvinex one-shot", setting, r, r$value$index)
      r <- warmed_timing(function() rcppannoy_search(annoy, warm, k, search_k),
                         function() rcppannoy_search(annoy, query, k, search_k))
      record("RcppAnnoy R class", setting, r, r$value)
    }
  }

  if (have_hnsw()) {
    hnsw <- timed(hnsw_build(reference, hnsw_M, hnsw_ef_construction))
    say("RcppHNSW index (M = %d, ef_construction = %d, 1 thread) built in %.1f s.", hnsw_M,
        hnsw_ef_construction, hnsw$seconds)
    for (rep in seq_len(reps)) {
      for (ef in efs) {
        r <- warmed_timing(function() hnsw_search(hnsw$value, warm, k, ef),
                           function() hnsw_search(hnsw$value, query, k, ef))
        record("RcppHNSW 1 thread", sprintf("ef=%d", ef), r, r$value$idx)
      }
    }
  }

  table <- do.call(rbind, mget(ls(results), envir = results))
  table$qps <- m / table$cpu
  table$qps_wall <- m / table$seconds
  table <- table[order(table$method, as.integer(sub(".*=", "", table$setting))), ]
  cat("\nQueries per CPU second (qps) and per wall-clock second (qps_wall), best of the repetitions:\n")
  print_table(table[c("method", "setting", "qps", "qps_wall", "recall")])

  # A ratio of QPS is the median over the repetitions of the ratio of the two
  # timings taken moments apart in the same repetition: a slow spell of the
  # machine usually outlasts one timing and slows both sides alike, while the
  # best of each side's repetitions may come from different spells.
  qps_ratio <- function(method, baseline, setting) {
    ours <- cpu_by_rep[[paste(method, setting)]]
    theirs <- cpu_by_rep[[paste(baseline, setting)]]
    if (is.null(ours) || is.null(theirs)) return(NA_real_)
    median(theirs / ours)
  }
  settings <- sprintf("search_k=%d", search_ks)
  ratios <- data.frame(setting = settings,
                       handle_vs_limit = vapply(settings, function(s) qps_ratio("torvinex handle", "limit", s), 0),
                       oneshot_vs_limit = vapply(settings, function(s) qps_ratio("torvinex one-shot", "limit", s), 0),
                       handle_vs_rcppannoy = vapply(settings, function(s) qps_ratio("torvinex handle", "RcppAnnoy R class", s), 0))
  cat("\nRatios of qps (median over the repetitions of the ratio within each repetition):\n")
  print_table(ratios)
  if (have_limit) {
    worst <- min(ratios$handle_vs_limit)
    say("Target: torvinex handle QPS >= 0.95x the limit at every search_k: %s (lowest %s).",
        verdict(worst >= 0.95), ratio_text(worst))
    worst <- min(ratios$oneshot_vs_limit)
    say("        torvinex one-shot QPS >= 0.95x the limit at every search_k: %s (lowest %s).",
        verdict(worst >= 0.95), ratio_text(worst))
  }
  if (!is.null(rcppannoy_target)) {
    worst <- min(ratios$handle_vs_rcppannoy)
    say("Target: torvinex handle QPS >= %.0fx RcppAnnoy's R class at every search_k: %s (lowest %s).",
        rcppannoy_target, verdict(worst >= rcppannoy_target), ratio_text(worst))
  }
  invisible(table)
}

# ---------------------------------------------------------------- build benchmark

# Seconds to build the same index: the limit and torvinex (on-disk builds)
# and RcppAnnoy's R class (in memory, then saved), interleaved over `reps`
# repetitions keeping each one's best; RcppHNSW with one thread once.
build_benchmark <- function(label, reference, n_trees, reps, hnsw_M = 16L,
                            hnsw_ef_construction = 100L, rcppannoy_target = NULL) {
  n <- nrow(reference)
  d <- ncol(reference)
  heading(sprintf("Build: %s (%d x %d, %d trees, best of %d)", label, n, d, n_trees, reps))
  say("Load average before: %s", load_average())
  paths <- file.path(work_dir, c(limit = "limit.ann", torvinex = "torvinex.ann",
                                 rcppannoy = "rcppannoy.ann"))
  names(paths) <- c("limit", "torvinex", "rcppannoy")
  on.exit(unlink(c(paths, paste0(paths[["torvinex"]], c(".meta", ".lock")))), add = TRUE)
  bm <- as.big.matrix(reference)
  have_limit <- !is.null(limit_program())
  if (have_limit) {
    data_path <- write_f32(reference, file.path(work_dir, "build-data.bin"))
    on.exit(unlink(data_path), add = TRUE)
  }
  best_cpu <- best_wall <- c(limit = NA, torvinex = NA, rcppannoy = NA)
  keep <- function(name, timing) {
    best_cpu[[name]] <<- min(best_cpu[[name]], timing$cpu, na.rm = TRUE)
    best_wall[[name]] <<- min(best_wall[[name]], timing$seconds, na.rm = TRUE)
  }
  for (rep in seq_len(reps)) {
    if (have_limit) keep("limit", limit_build(data_path, n, d, paths[["limit"]], n_trees))
    keep("torvinex", timed(tvx_build(bm, paths[["torvinex"]], n_trees)))
    keep("rcppannoy", timed(rcppannoy_build(reference, paths[["rcppannoy"]], n_trees)))
  }
  table <- data.frame(method = c("limit", "torvinex", "RcppAnnoy R class"),
                      cpu = unname(best_cpu), wall = unname(best_wall))
  if (have_hnsw()) {
    hnsw <- timed(hnsw_build(reference, hnsw_M, hnsw_ef_construction))
    table <- rbind(table, data.frame(
      method = sprintf("RcppHNSW 1 thread (M=%d, ef_construction=%d)", hnsw_M, hnsw_ef_construction),
      cpu = hnsw$cpu, wall = hnsw$seconds))
  }
  table$cpu_vs_torvinex <- table$cpu / best_cpu[["torvinex"]]
  cat("CPU and wall-clock seconds, best of the repetitions (RcppHNSW built once):\n")
  print_table(table)
  best <- best_cpu
  if (have_limit) {
    ratio <- best[["torvinex"]] / best[["limit"]]
    say("Target: torvinex build time <= 1.05x the limit's: %s (%s).", verdict(ratio <= 1.05),
        ratio_text(ratio))
  }
  if (!is.null(rcppannoy_target)) {
    ratio <- best[["rcppannoy"]] / best[["torvinex"]]
    say("Target: torvinex builds >= %.0fx as fast as RcppAnnoy's R class: %s (%s).",
        rcppannoy_target, verdict(ratio >= rcppannoy_target), ratio_text(ratio))
  }
  invisible(table)
}

# ---------------------------------------------------------------- arguments

# The value given after `name` on the command line, or `default`.
bench_option <- function(name, default) {
  at <- match(name, bench_args)
  if (is.na(at)) default else bench_args[at + 1L]
}

# A file-backed big.matrix of `n` x `n_dim` doubles around `n_clusters`
# centres, written in chunks so that the rows never sit in memory whole,
# with its descriptor at file.path(dir, "data.desc").
clustered_file <- function(dir, n, n_dim, n_clusters, seed = 1) {
  bm <- filebacked.big.matrix(n, n_dim, type = "double", backingfile = "data.bin",
                              descriptorfile = "data.desc", backingpath = dir)
  set.seed(seed)
  centres <- matrix(rnorm(n_clusters * n_dim, sd = 2), n_clusters, n_dim)
  for (start in seq(1, n, by = 100000)) {
    rows <- start:min(n, start + 99999)
    bm[rows, ] <- centres[sample.int(n_clusters, length(rows), replace = TRUE), ] +
      matrix(rnorm(length(rows) * n_dim), length(rows), n_dim)
  }
  flush(bm)
  bm
}
