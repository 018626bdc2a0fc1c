# Cost of the checksum of a shard's rows that a build in shards takes before
# each shard (every value, as single precision, XXH3 64 bits), so that a
# resumed build keeps only shards built from the same rows: the pass over
# 1,000,000 x 32 clustered rows held as an R matrix, an in-memory big.matrix
# (not shared), a shared one and a file-backed one (hot in the page cache,
# its pages given back after each block), best of 3, against the build of
# the same rows in 4 shards with the defaults on 2 threads.
# Usage: Rscript bench/rows-checksum.R [--quick] [--rows N]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

n <- if (quick) 20000 else bench_option("--rows", 1e6)
n_dim <- 32L
dir.create(work_dir, showWarnings = FALSE)
on.exit(unlink(work_dir, recursive = TRUE), add = TRUE)

rows <- clustered_data(n, 0, n_dim, n_clusters = 1000)$reference
inputs <- list("R matrix" = rows,
               "in-memory big.matrix" = as.big.matrix(rows, shared = FALSE),
               "shared big.matrix" = as.big.matrix(rows, shared = TRUE),
               "file-backed big.matrix" = clustered_file(work_dir, n, n_dim, 1000))
checksum <- function(x) torvinex:::rows_checksum(torvinex:::as_rows(x, "x"), 1L, nrow(x))
best_of <- function(reps, run) min(vapply(seq_len(reps), function(i) run(), numeric(1)))
seconds <- vapply(inputs, function(x) {
  checksum(x)
  best_of(3L, function() timed(checksum(x))$seconds)
}, numeric(1))

path <- file.path(work_dir, "shards.ann")
build <- timed(annoy_build(inputs[["file-backed big.matrix"]], path, shards = 4, seed = 1,
                           n_threads = 2))
annoy_delete(path)

heading(sprintf("checksum of %s x %d rows (%d cores, load average %s)", format(n, big.mark = ",", scientific = FALSE),
                n_dim, parallel::detectCores(), load_average()))
print_table(data.frame(input = names(inputs), seconds = unname(seconds),
                       MiB_per_second = n * n_dim * 8 / 2^20 / unname(seconds),
                       share_of_build = unname(seconds) / build$seconds))
say("build in 4 shards, 2 threads (checksums included): %.2f s", build$seconds)
