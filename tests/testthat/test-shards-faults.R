# Indexes in shards when things go wrong: outputs and scratch files on a full
# disk, a disk too small for the shards, data changed before a failed build
# is resumed, a failure around the manifest's replacement in
# annoy_add_rows(), and rows in an in-memory big.matrix that is not shared.

# Takes the free blocks of the small file system `dir` but about `leave`
# bytes, as a file removed when the calling test ends; returns its path.
fill_disk <- function(dir, leave = 0, envir = parent.frame()) {
  filler <- file.path(dir, "filler")
  withr::defer(unlink(filler), envir = envir)
  free <- as.numeric(system2("df", c("--output=avail", "-B1", dir), stdout = TRUE)[2])
  count <- if (leave > 0) paste0("count=", floor((free - leave) / 4096))
  system2("dd", c("if=/dev/zero", paste0("of=", filler), "bs=4k", count), stdout = FALSE,
          stderr = FALSE)
  filler
}

no_room <- function(what, file) {
  paste0("^No space left on the device for the ", what, " \\(.*", file,
         "\\): none of its rows were written")
}

test_that("outputs of searches and kNN on a full disk are an error before any row is written", {
  dir <- local_small_disk("1m")
  x <- clustered_points(2000, 4, seed = 4)
  sharded <- annoy_build(x, local_shards_path(), n_trees = 2, seed = 1, shards = 2)
  expected <- annoy_knn(x, k = 5, shards = 2, seed = 1)
  # The outputs are made while the disk has room, as files with no blocks yet
  # (bigmemory only sets their size), and must be unmapped before it goes.
  held <- new.env()
  withr::defer({
    rm(list = ls(held), envir = held)
    gc()
  })
  file_output <- function(name, type) {
    bigmemory::filebacked.big.matrix(2000, 5, type = type, backingfile = name,
                                     backingpath = dir, descriptorfile = paste0(name, ".desc"))
  }
  held$nn <- file_output("nn.bin", "integer")
  held$distance <- file_output("distance.bin", "double")
  held$memory_nn <- bigmemory::big.matrix(2000, 5, type = "integer", init = -7, shared = FALSE)
  filler <- fill_disk(dir)

  cases <- list(
    # The running neighbours of a search across shards.
    list(call = quote(annoy_search(sharded, x, k = 5, index_out = held$nn)),
         message = no_room("neighbour output", "nn.bin")),
    list(call = quote(annoy_search(sharded, k = 5, index_out = held$memory_nn,
                                   distance_out = held$distance)),
         message = no_room("distance output", "distance.bin")),
    list(call = quote(annoy_knn(x, k = 5, shards = 2, seed = 1, index_out = held$nn,
                                distance_out = held$distance)),
         message = no_room("neighbour output", "nn.bin")),
    # The nearest of a refined graph, copied into the outputs.
    list(call = quote(annoy_knn(x, k = 5, include_self = TRUE, seed = 1,
                                index_out = held$memory_nn, distance_out = held$distance)),
         message = no_room("distance output", "distance.bin"))
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = "torvinex_error",
                 info = deparse(case$call)[1])
  }
  # Nothing was written (read once the disk has room again: on tmpfs even
  # reading a page of a file takes room).
  unlink(filler)
  expect_true(all(held$nn[, ] == 0L))
  expect_true(all(held$distance[, ] == 0))
  expect_true(all(held$memory_nn[, ] == -7L))

  # With room again, the same outputs receive the results.
  annoy_knn(x, k = 5, shards = 2, seed = 1, index_out = held$nn, distance_out = held$distance)
  expect_identical(held$nn[, ], expected$index)
  expect_identical(held$distance[, ], expected$distance)
})

test_that("a kNN across shards whose scratch lists cannot fit names their file, not a shard", {
  dir <- local_small_disk("1m")
  x <- clustered_points(4000, 4, seed = 5)
  # Room for a few small files, not for 4000 x 10 neighbours.
  fill_disk(dir, leave = 64 * 1024)
  expect_error(annoy_knn(x, k = 10, shards = 2, seed = 1, tmpdir = dir),
               no_room("scratch output", "torvinex-out-[^/]*[.]bin"), class = "torvinex_error")
  expect_identical(setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), "filler"),
                   character())
})

test_that("a build in shards that cannot fit on its disk is refused before any shard is built", {
  dir <- local_small_disk("4m")
  x <- clustered_points(20000, 16, seed = 1)
  expect_error(annoy_build(x, file.path(dir, "big.ann"), n_trees = 50, seed = 1, shards = 4),
               paste("^Not enough disk space for the index in shards: its 4 shards to build",
                     "need about .* and .* has .* free"),
               class = "torvinex_error")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
})

test_that("a resumed build keeps only the shards built from the very rows given now", {
  x <- clustered_points(1500, 4, seed = 3)
  path <- local_shards_path()
  broken <- make_big(x)
  broken[1400, 2] <- NaN
  expect_error(annoy_build(broken, path, n_trees = 3, seed = 1, shards = 3),
               "shard 3 .*failed to build")
  shard_files <- Sys.glob(file.path(paste0(path, ".shards"), "*", "shard-0000[12].ann"))
  expect_length(shard_files, 2L)
  before <- file.info(shard_files)[c("mtime", "size")]

  # A row inside the first shard changes (not one at either end of it) as the
  # data are mended.
  changed <- x
  changed[250, ] <- x[250, ] + 40
  broken[, ] <- changed
  index <- annoy_build(broken, path, n_trees = 3, seed = 1, shards = 3)
  fresh <- annoy_build(changed, local_shards_path(), n_trees = 3, seed = 1, shards = 3)
  expect_identical(index$shards$checksum, fresh$shards$checksum)
  expect_identical(file.info(shard_files[2])[c("mtime", "size")], before[2, ])
  found <- annoy_search(index, changed[250, , drop = FALSE], k = 1, search_k = 100000)
  expect_identical(found$index[1, 1], 250L)
  expect_identical(found$distance[1, 1], 0)
})

test_that("a failure of annoy_add_rows() around the manifest's replacement leaves one whole index", {
  x <- clustered_points(60, 4)
  more <- clustered_points(20, 4, seed = 9)
  # Before the replacement nothing of the new shard stays; after it (its
  # directory's sync, say) the index is the new one, with every shard.
  cases <- list(list(when = "tracer", n_shards = 2L, rows = x),
                list(when = "exit", n_shards = 3L, rows = rbind(x, more)))
  for (case in cases) {
    path <- local_shards_path()
    index <- annoy_build(x, path, n_trees = 3, seed = 1, shards = 2)
    manifest <- normalizePath(path)
    trace_arguments <- list("cpp_replace_file",
                            bquote(if (normalizePath(to) == .(manifest)) stop("sync failed")),
                            where = asNamespace("torvinex"), print = FALSE)
    names(trace_arguments)[2] <- case$when
    suppressMessages(do.call(trace, trace_arguments, quote = TRUE))
    expect_error(annoy_add_rows(index, more), "sync failed", info = case$when)
    suppressMessages(untrace("cpp_replace_file", where = asNamespace("torvinex")))

    now <- annoy_index(path)
    expect_identical(now$n_shards, case$n_shards, info = case$when)
    expect_identical(basename(Sys.glob(file.path(paste0(path, ".shards"), "*", "*.ann"))),
                     sprintf("shard-%05d.ann", seq_len(case$n_shards)), info = case$when)
    query <- case$rows[nrow(case$rows) - 0:2, ]
    expect_identical(annoy_search(path, query, k = 3, search_k = 100000)$index,
                     brute_force_knn(case$rows, query, 3, "euclidean")$index, info = case$when)
  }
})

test_that("rows in an in-memory big.matrix that is not shared are built and searched in shards", {
  x <- clustered_points(300, 4, seed = 6)
  own <- bigmemory::as.big.matrix(x, shared = FALSE)
  query <- bigmemory::as.big.matrix(x[1:20, ] + 0.01, shared = FALSE)
  from_matrix <- annoy_build(x, local_shards_path(), n_trees = 3, seed = 1, shards = 2)
  from_own <- annoy_build(own, local_shards_path(), n_trees = 3, seed = 1, shards = 2)
  expect_identical(from_own$shards$checksum, from_matrix$shards$checksum)
  expect_identical(annoy_search(from_own, query, k = 4, search_k = 100000),
                   annoy_search(from_matrix, query[, ], k = 4, search_k = 100000))
  neighbours <- c("index", "distance")
  expect_identical(annoy_knn(own, k = 4, shards = 2, seed = 1)[neighbours],
                   annoy_knn(x, k = 4, shards = 2, seed = 1)[neighbours])
})
