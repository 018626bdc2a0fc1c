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

test_that("results bound for file-backed outputs on a full disk are an error before any row is written", {
  dir <- local_small_disk("1m")
  x <- clustered_points(2000, 4, seed = 4)
  index <- annoy_build(x, local_index_path(), n_trees = 2, seed = 1, n_threads = 1)
  expected <- annoy_search(index, k = 20, n_threads = 1)
  # The outputs are made while the disk has room, as files with no blocks yet
  # (bigmemory only sets their size), and must be unmapped before it goes.
  held <- new.env()
  withr::defer({
    rm(list = ls(held), envir = held)
    gc()
  })
  file_output <- function(name, type, k, separated = FALSE) {
    bigmemory::filebacked.big.matrix(2000, k, type = type, separated = separated,
                                     backingfile = name, backingpath = dir,
                                     descriptorfile = paste0(name, ".desc"))
  }
  held$nn <- file_output("nn.bin", "integer", 20)
  held$distance <- file_output("distance.bin", "double", 20)
  held$separated <- file_output("separated.bin", "integer", 5, separated = TRUE)
  held$memory_nn <- bigmemory::big.matrix(2000, 20, type = "integer", init = -7)
  held$graph <- bigmemory::as.big.matrix(expected$index[, 1:5], type = "integer")
  held$graph_distance <- file_output("graph-distance.bin", "double", 5)
  filler <- file.path(dir, "filler")
  system2("dd", c("if=/dev/zero", paste0("of=", filler), "bs=4k"), stdout = FALSE, stderr = FALSE)

  no_room <- function(what, file) {
    paste0("No space left on the device for the ", what, " \\(.*", file,
           "\\): none of its rows were written")
  }
  cases <- list(
    list(call = quote(annoy_search(index, k = 20, index_out = held$nn, n_threads = 1)),
         message = no_room("neighbour output", "nn.bin")),
    list(call = quote(annoy_search(index, k = 20, index_out = held$memory_nn,
                                   distance_out = held$distance, n_threads = 2)),
         message = no_room("distance output", "distance.bin")),
    list(call = quote(annoy_search(index, k = 5, index_out = held$separated, n_threads = 1)),
         message = no_room("neighbour output", "separated.bin_column_0")),
    list(call = quote(annoy_refine(index, list(index = held$graph,
                                               distance = held$graph_distance), seed = 1)),
         message = no_room("distance output", "graph-distance.bin"))
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = "torvinex_error",
                 info = deparse(case$call)[1])
  }
  # Nothing was written, in the refused outputs or beside them (read once the
  # disk has room again: on tmpfs even reading a page of a file takes room).
  unlink(filler)
  expect_true(all(held$nn[, ] == 0L))
  expect_true(all(held$distance[, ] == 0))
  expect_true(all(held$separated[, ] == 0L))
  expect_true(all(held$memory_nn[, ] == -7L))
  expect_identical(held$graph[, ], expected$index[, 1:5])
  expect_true(all(held$graph_distance[, ] == 0))

  # With room again, the same outputs receive the results.
  annoy_search(index, k = 20, index_out = held$nn, distance_out = held$distance, n_threads = 2)
  expect_identical(held$nn[, ], expected$index)
  expect_identical(held$distance[, ], expected$distance)
})
