# Memory of a build from a file-backed big.matrix of 2 GB, in two shapes
# (4,000,000 x 64 and 1,000,000 x 256 doubles): the matrix is written in chunks
# under a temporary directory, then a separate R process builds its index while
# this one samples that process's anonymous memory. The growth of anonymous
# memory over the freshly loaded session should stay below 64 MB: the rows
# stream from the file and the index is built in its own file. The index
# library's tree builder holds a few vectors of item numbers and node pointers
# while it splits, so its share grows with the number of rows, not with their
# width; the two shapes show that. The data and index files are removed at the
# end of each shape.
# Usage: Rscript bench/memory.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

shapes <- if (quick) list(c(400000, 64), c(100000, 256)) else list(c(4000000, 64), c(1000000, 256))
n_trees <- 10L
data_dir <- file.path(work_dir, "memory")

run <- function(n, d) {
  dir.create(data_dir)
  heading(sprintf("Memory: build from a file-backed big.matrix (%d x %d doubles, %.2f GB, %d trees)",
                  n, d, n * d * 8 / 1e9, n_trees))
  say("Load average before: %s", load_average())
  written <- timed({
    bm <- filebacked.big.matrix(n, d, type = "double", backingfile = "data.bin",
                                descriptorfile = "data.desc", backingpath = data_dir)
    set.seed(1)
    centres <- matrix(rnorm(100 * d, sd = 2), 100, d)
    chunk <- 100000
    for (start in seq(1, n, by = chunk)) {
      rows <- start:min(n, start + chunk - 1)
      bm[rows, ] <- centres[sample.int(100, length(rows), replace = TRUE), ] +
        matrix(rnorm(length(rows) * d), length(rows), d)
    }
    flush(bm)
  })
  rm(bm)
  invisible(gc())
  say("Wrote the matrix in %.1f s.", written$seconds)

  child <- run_sampled_child("memory-child.R", c(data_dir, n_trees), data_dir)
  out <- child$out
  peak <- child$peak
  status <- grep("^status ", out, value = TRUE)
  parts <- do.call(rbind, strsplit(status, " "))
  table <- data.frame(field = parts[, 2], before_mb = as.numeric(parts[, 3]) / 1024,
                      after_mb = as.numeric(parts[, 4]) / 1024)
  table$growth_mb <- table$after_mb - table$before_mb
  seconds <- as.numeric(sub("^build_seconds ", "", grep("^build_seconds", out, value = TRUE)))
  say("Built in %.1f s; index file %.0f MB.", seconds,
      file.size(file.path(data_dir, "index.ann")) / 1e6)
  cat("\n/proc/<pid>/status of the building process (MB):\n")
  print_table(table)
  say("(VmHWM and VmRSS count the pages of the mapped data and index files too.)")
  anon_before <- table$before_mb[table$field == "RssAnon"]
  peak_growth <- peak / 1024 - anon_before
  say("Peak RssAnon sampled every 20 ms during the build: %.1f MB (%.1f MB over the session before).",
      peak / 1024, peak_growth)
  after_growth <- table$growth_mb[table$field == "RssAnon"]
  say("Target: anonymous memory grows by less than 64 MB: after the build %s (%.1f MB), at its sampled peak %s (%.1f MB).",
      verdict(after_growth < 64), after_growth, verdict(peak_growth < 64), peak_growth)
}

for (shape in shapes) tryCatch(run(shape[1], shape[2]), finally = unlink(data_dir, recursive = TRUE))
