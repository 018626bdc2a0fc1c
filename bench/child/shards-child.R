# Finds every row's k nearest of a file-backed big.matrix across an index in
# shards built within a memory budget (annoy_knn() with max_memory), into a
# file-backed output, in a fresh R process, and prints its memory figures
# (kB, from /proc/self/status) before and after and the seconds taken.
# Run by bench/shards.R: Rscript bench/child/shards-child.R DIR BUDGET K THREADS PID_FILE
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(script_dir, "..", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[1]
budget <- args[2]
k <- as.integer(args[3])
threads <- as.integer(args[4])
writeLines(as.character(Sys.getpid()), args[5])

bm <- attach.big.matrix(file.path(data_dir, "data.desc"))
nn <- filebacked.big.matrix(nrow(bm), k, type = "integer", backingfile = "nn.bin",
                            descriptorfile = "nn.desc", backingpath = data_dir)
invisible(gc())
before <- memory_status()
cat("phase build\n")
graph <- timed(torvinex::annoy_knn(bm, k = k, max_memory = budget, seed = 1, n_threads = threads,
                                   index_out = nn, tmpdir = data_dir))
cat(sprintf("knn_seconds %.3f\n", graph$seconds))
after <- memory_status()
for (field in names(before)) cat(sprintf("status %s %.0f %.0f\n", field, before[[field]], after[[field]]))
