# Cost of the whole-file checksum of an index (XXH3, 64 bits): the pass a
# build adds once the file is written, and what opening the index costs the
# first time a version of the file is seen in a session (checksum verified)
# against the next time (remembered by device, inode, size and times). Files
# are hot in the page cache, as right after a build.
# Usage: Rscript bench/checksum.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

# A new version of the file at `path` (a new change time), left alone long
# enough that a check of it is remembered.
new_settled_version <- function(path) {
  Sys.chmod(path, "0644")
  Sys.chmod(path, "0640")
  Sys.sleep(2.5)
}

best_of <- function(reps, run) min(vapply(seq_len(reps), function(i) run(), numeric(1)))

measure <- function(label, reference, n_trees, reps = 3L) {
  path <- file.path(work_dir, "checksum.ann")
  index <- torvinex::annoy_build(reference, path, n_trees = n_trees, seed = 1, n_threads = 1, graph = FALSE)
  gib <- index$file_size / 2^30
  # annoy_verify() hashes the whole file again, as a build does once.
  pass <- best_of(reps, function() timed(torvinex::annoy_verify(index))$seconds)
  first <- best_of(reps, function() {
    new_settled_version(path)
    timed(torvinex::annoy_index(path))$seconds
  })
  remembered <- best_of(reps, function() timed(torvinex::annoy_index(path))$seconds)
  open_first <- best_of(reps, function() {
    new_settled_version(path)
    timed(torvinex::annoy_close(torvinex::annoy_open(path)))$seconds
  })
  open_remembered <- best_of(reps, function() {
    timed(torvinex::annoy_close(torvinex::annoy_open(path)))$seconds
  })
  torvinex::annoy_delete(path)
  heading(sprintf("%s: %d x %d, %d trees, index %.1f MiB (load average %s)", label,
                  nrow(reference), ncol(reference), n_trees, gib * 1024, load_average()))
  print_table(data.frame(
    step = c("checksum pass (added to every build), by annoy_verify()",
             "annoy_index(), first open of a version",
             "annoy_index(), version remembered", "annoy_open() + close, first open",
             "annoy_open() + close, remembered"),
    seconds = c(pass, first, remembered, open_first, open_remembered),
    GiB_per_second = c(gib / pass, gib / first, NA, gib / open_first, NA)))
}

fashion <- fashion_mnist()
if (!is.null(fashion)) {
  x <- if (quick) fashion$reference[1:10000, ] else fashion$reference
  measure("Fashion-MNIST", x, n_trees = 50L)
}
n <- if (quick) 100000L else 1000000L
measure("clustered", clustered_data(n, 1L, 32L)$reference, n_trees = 50L)
