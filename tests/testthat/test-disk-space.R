# Builds on a small file system: refused up front when the index cannot fit,
# and an error (never a dead session) when the disk fills during the build,
# with the temporary file removed and the old index kept.

test_that("an index that cannot fit is refused before anything is written", {
  dir <- local_small_disk("4m")
  x <- clustered_points(20000, 16, seed = 1)
  expect_error(annoy_build(x, file.path(dir, "big.ann"), n_trees = 50, n_threads = 1),
               "Not enough disk space for the index: it needs about .* free",
               class = "torvinex_error")
  expect_identical(list.files(dir, pattern = "[.](ann|tmp|meta)$"), character())
})

test_that("a disk that fills during the build ends in an error and keeps the old index", {
  dir <- local_small_disk("64m")
  old <- annoy_build(clustered_points(100, 16, seed = 2), file.path(dir, "index.ann"),
                     n_trees = 2, seed = 1, n_threads = 1)
  old_bytes <- readBin(old$path, "raw", old$file_size)
  x <- bigmemory::big.matrix(200000, 16, type = "double", shared = FALSE)
  x[, ] <- clustered_points(200000, 16, seed = 3)
  for (n_threads in c(1, 2)) {
    filler <- file.path(dir, "filler")
    # Once the build's temporary file appears, another process takes every
    # free block of the disk.
    system(sprintf(paste("(i=0; while ! ls '%s'/*.tmp > /dev/null 2>&1 && [ $i -lt 2000 ];",
                         "do sleep 0.005; i=$((i+1)); done;",
                         "dd if=/dev/zero of='%s' bs=1M count=64 > /dev/null 2>&1)"),
                   dir, filler), wait = FALSE)
    outcome <- tryCatch({
      annoy_build(x, old$path, n_trees = 10, seed = 1, n_threads = n_threads)
      "built"
    }, error = conditionMessage)
    # Let the filler finish before looking.
    for (i in 1:200) if (file.exists(filler)) break else Sys.sleep(0.01)
    Sys.sleep(0.2)
    expect_match(outcome, "filled up|No space left", info = n_threads)
    expect_identical(list.files(dir, pattern = "[.]tmp$"), character(), info = n_threads)
    expect_identical(readBin(old$path, "raw", old$file_size + 1), old_bytes, info = n_threads)
    unlink(filler)
  }
  expect_identical(dim(annoy_search(old$path, k = 3)$index), c(100L, 3L))
})
