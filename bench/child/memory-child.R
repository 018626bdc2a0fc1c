# Builds the index of a file-backed big.matrix in a fresh R process and prints
# the process's memory figures (kB, from /proc/self/status) before and after.
# Run by bench/memory.R: Rscript bench/child/memory-child.R DIR N_TREES PID_FILE
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..",
                 "common.R"))

args <- bench_args
data_dir <- args[1]
n_trees <- as.integer(args[2])
writeLines(as.character(Sys.getpid()), args[3])

invisible(gc())
before <- memory_status()
cat("phase build\n")
bm <- attach.big.matrix(file.path(data_dir, "data.desc"))
built <- timed(tvx_build(bm, file.path(data_dir, "index.ann"), n_trees))
after <- memory_status()
for (field in names(before)) cat(sprintf("status %s %.0f %.0f\n", field, before[[field]], after[[field]]))
cat(sprintf("build_seconds %.3f\n", built$seconds))
