# Peak memory of the builds that graph-search.R times: torvinex's forest and
# search graph (annoy_build()'s defaults) against RcppHNSW (M 16 /
# ef_construction 200, and M 8 / 50) and rnndescent (rnnd_build()), each in a
# fresh R process (child/graph-memory-child.R) that first reads the rows into
# memory as the method takes them. Printed for each: the growth of the peak
# resident size over the process holding the data (VmHWM, reset before the
# build; it counts torvinex's index file, which the build maps), and the
# growth of anonymous memory at its peak, sampled every 20 ms.
# Data: 1,000,000 x 32 rows around 1,000 centres (--rows N for another size).
# Usage: Rscript bench/graph-memory.R [--rows N] [--threads T] [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

n_rows <- if (quick) 50000L else as.integer(bench_option("--rows", "1000000"))
threads <- as.integer(bench_option("--threads", "2"))
data_dir <- file.path(work_dir, "graph-memory")

# Builds with `method` in a child process; one row of figures (MB).
measure <- function(method) {
  unlink(file.path(data_dir, c("index.ann", "index.ann.graph")))
  child <- run_sampled_child("graph-memory-child.R", c(method, data_dir, threads), data_dir)
  out <- child$out
  peak <- child$peak
  status <- grep("^status ", out, value = TRUE)
  parts <- do.call(rbind, strsplit(status, " "))
  before <- setNames(as.numeric(parts[, 3]) / 1024, parts[, 2])
  after <- setNames(as.numeric(parts[, 4]) / 1024, parts[, 2])
  seconds <- as.numeric(sub("^build_seconds ", "", grep("^build_seconds", out, value = TRUE)))
  row <- data.frame(method = method, build_s = seconds,
                    data_held_mb = before[["VmRSS"]],
                    peak_growth_mb = after[["VmHWM"]] - before[["VmRSS"]],
                    anon_peak_growth_mb = peak / 1024 - before[["RssAnon"]],
                    anon_after_mb = after[["RssAnon"]] - before[["RssAnon"]],
                    load = load_average())
  say("  %s: built in %.1f s, peak +%.0f MB resident, +%.0f MB anonymous (load %s)", method,
      seconds, row$peak_growth_mb, row$anon_peak_growth_mb, row$load)
  row
}

run <- function() {
  dir.create(data_dir)
  heading(sprintf("Build memory: %d x 32 clustered rows, %d thread(s)", n_rows, threads))
  say("Load average before: %s", load_average())
  data <- clustered_data(n_rows, 1L, 32, n_clusters = 1000)
  bm <- filebacked.big.matrix(n_rows, 32, type = "double", backingfile = "data.bin",
                              descriptorfile = "data.desc", backingpath = data_dir)
  bm[, ] <- data$reference
  flush(bm)
  rm(bm, data)
  invisible(gc())
  methods <- "torvinex graph"
  if (have_hnsw()) methods <- c(methods, "RcppHNSW M16/efc200", "RcppHNSW M8/efc50")
  if (requireNamespace("rnndescent", quietly = TRUE)) methods <- c(methods, "rnndescent")
  table <- do.call(rbind, lapply(methods, measure))
  cat("\nMB over the process holding the rows (data_held_mb: its resident size before the build):\n")
  print_table(table)
  graph <- table[table$method == "torvinex graph", ]
  hnsw <- table[table$method == "RcppHNSW M16/efc200", ]
  if (nrow(hnsw)) {
    say("Target: peak memory of forest + graph below RcppHNSW M16's: resident %.0f against %.0f MB (%s), anonymous %.0f against %.0f MB (%s).",
        graph$peak_growth_mb, hnsw$peak_growth_mb, verdict(graph$peak_growth_mb < hnsw$peak_growth_mb),
        graph$anon_peak_growth_mb, hnsw$anon_peak_growth_mb,
        verdict(graph$anon_peak_growth_mb < hnsw$anon_peak_growth_mb))
  }
}

tryCatch(run(), finally = unlink(data_dir, recursive = TRUE))
