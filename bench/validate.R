# Cost of the structural check that every load of an index file goes through:
# the first walk over the nodes of a file, the same check once the file is
# remembered, and the fingerprint (both through the package's internal R
# functions, since no exported function runs them alone), against
# annoy_open() and a first annoy_search() of 1,000 queries. Random data of the Fashion-MNIST shape
# (60,000 x 784) and a long narrow shape (500,000 x 16), 50 trees, with the
# index file in the page cache (it was just written).
# Usage: Rscript bench/validate.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

shapes <- if (quick) list(c(6000, 784), c(50000, 16)) else list(c(60000, 784), c(500000, 16))
reps <- 3L
options(bigmemory.typecast.warning = FALSE)  # the rows are stored as floats on purpose

heading(sprintf("structural check, fingerprint and first search (load average %s)",
                load_average()))
for (shape in shapes) {
  n <- shape[1]
  d <- shape[2]
  set.seed(1)
  bm <- as.big.matrix(matrix(rnorm(n * d), n, d), type = "float")
  query <- matrix(rnorm(1000 * d), 1000, d)
  path <- file.path(work_dir, sprintf("random-%d-%d.ann", n, d))
  build <- timed(tvx_build(bm, path, n_trees = 50L))
  rm(bm)

  # The check remembers a file by its time stamps, and only a file left
  # unchanged for over 2 s: a new modification time (which changes the file's
  # change time too) makes each walk below a first one.
  walk <- vapply(seq_len(reps), function(r) {
    Sys.setFileTime(path, Sys.time() - 3600 * r)
    timed(torvinex:::inspect_index_file(path, "euclidean", d))$seconds
  }, numeric(1))
  Sys.sleep(2.5)
  torvinex:::inspect_index_file(path, "euclidean", d)
  remembered <- timed(torvinex:::inspect_index_file(path, "euclidean", d))$seconds
  fingerprint <- median(vapply(seq_len(reps), function(r) {
    timed(torvinex:::index_fingerprint(path, "euclidean", n, d))$seconds
  }, numeric(1)))
  first_search <- vapply(seq_len(reps), function(r) {
    timed({
      handle <- tvx_open(build$value, prefault = FALSE)
      tvx_search(handle, query, 10L, -1L)
      tvx_close(handle)
    })$seconds
  }, numeric(1))

  say("%d x %d, %d trees: file %.0f MB, built in %.1f s", n, d, 50L, file.size(path) / 1e6,
      build$seconds)
  say("  first walk over the nodes:     %8.1f ms (median of %d; %s)", 1000 * median(walk), reps,
      paste(sprintf("%.1f", 1000 * walk), collapse = ", "))
  say("  check of a remembered file:    %8.3f ms", 1000 * remembered)
  say("  fingerprint:                   %8.3f ms", 1000 * fingerprint)
  say("  load + search of 1,000 queries: %7.1f ms (median of %d)", 1000 * median(first_search),
      reps)
  say("  first walk / (load + search):  %8.2f", median(walk) / median(first_search))
  torvinex::annoy_delete(build$value)
}
