# Builds one index of the rows of a file-backed big.matrix in a fresh R
# process and prints its memory figures (kB, from /proc/self/status). The
# rows are first read into memory as the method takes them (an R matrix for
# the peers, an in-memory big.matrix for torvinex), then the peak resident
# size is reset, so that the figures count what the build adds to a session
# that holds the data.
# Run by bench/graph-memory.R:
#   Rscript bench/child/graph-memory-child.R METHOD DIR THREADS PID_FILE
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..",
                 "common.R"))

args <- bench_args
method <- args[1]
data_dir <- args[2]
threads <- as.integer(args[3])
writeLines(as.character(Sys.getpid()), args[4])

rows <- attach.big.matrix(file.path(data_dir, "data.desc"))[, ]
builder <- switch(method,
  "torvinex graph" = {
    bm <- as.big.matrix(rows)
    rm(rows)
    path <- file.path(data_dir, "index.ann")
    function() torvinex::annoy_build(bm, path, seed = 42, n_threads = threads)
  },
  "RcppHNSW M16/efc200" = function() {
    RcppHNSW::hnsw_build(rows, distance = "euclidean", M = 16L, ef = 200L, verbose = FALSE,
                         n_threads = threads)
  },
  "RcppHNSW M8/efc50" = function() {
    RcppHNSW::hnsw_build(rows, distance = "euclidean", M = 8L, ef = 50L, verbose = FALSE,
                         n_threads = threads)
  },
  "rnndescent" = function() rnndescent::rnnd_build(rows, n_threads = threads, verbose = FALSE),
  stop("unknown method ", method))
# The method's package is loaded before the figures are taken.
if (startsWith(method, "RcppHNSW")) loadNamespace("RcppHNSW")
if (method == "rnndescent") loadNamespace("rnndescent")
invisible(gc())
# Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
writeLines("5", "/proc/self/clear_refs")
before <- memory_status()
cat("phase build\n")
built <- timed(builder(), collect = FALSE)
after <- memory_status()
for (field in names(before)) cat(sprintf("status %s %.0f %.0f\n", field, before[[field]], after[[field]]))
cat(sprintf("build_seconds %.3f\n", built$seconds))
