# Indexes in shards on the workers of a future plan: shards built on workers
# from the data's descriptor and searched by workers that keep them loaded,
# with the answers of one process, under multisession and cluster plans;
# a shard that fails to build on a worker, or whose worker is killed, is
# named and the build resumed.

skip_if_not_installed("future")

exhaustive <- 100000

test_that("shards built and searched on workers give the exact neighbours", {
  x <- clustered_points(90, 4, seed = 11)
  query <- clustered_points(10, 4, seed = 12)
  expected <- brute_force_knn(x, query, 5, "euclidean")
  backed <- make_big(x, layout = "filebacked")
  dir <- withr::local_tempdir("shards-parallel-")
  for (strategy in c("multisession", "cluster")) {
    old <- future::plan(strategy, workers = 2)
    withr::defer(future::plan(old))
    path <- file.path(dir, paste0(strategy, ".ann"))
    index <- annoy_build(backed, path, n_trees = 3, seed = 2, shards = 3, parallel = TRUE)
    expect_identical(index$n_shards, 3L)
    for (repeat_call in 1:2) {
      found <- annoy_search(index, query, k = 5, search_k = exhaustive, parallel = TRUE)
      expect_identical(found$index, expected$index, label = strategy)
      expect_equal(found$distance, expected$distance, tolerance = 1e-5)
    }
    out <- make_big(matrix(0L, 10, 5), "integer", "filebacked")
    annoy_search(path, query, k = 5, search_k = exhaustive, index_out = out, parallel = TRUE)
    expect_identical(out[, ], expected$index)

    # The kNN graph across shards on the workers: every row's exact
    # neighbours, itself left out, also where a row has duplicates.
    doubled <- rbind(x, x[1:5, ])
    doubled_big <- make_big(doubled, layout = "filebacked")
    graph <- annoy_knn(doubled_big, k = 6, search_k = exhaustive, seed = 2, shards = 3,
                       parallel = TRUE)
    expect_identical(graph$index, brute_force_knn(doubled, doubled, 6, "euclidean",
                                                  exclude_self = TRUE)$index, label = strategy)
    # A subset's rows, in its order, among them a duplicate and its original.
    picked <- c(92L, 3L, 40L, 2L)
    some <- annoy_knn(doubled_big, k = 6, search_k = exhaustive, seed = 2, shards = 3,
                      parallel = TRUE, subset = picked)
    expect_identical(some$index, graph$index[picked, ], label = strategy)
    # The rows of an index built already, read from its shards for the workers.
    own <- annoy_search(index, k = 6, search_k = exhaustive, parallel = TRUE)
    expect_identical(own$index, brute_force_knn(x, x, 6, "euclidean", exclude_self = TRUE)$index,
                     label = strategy)

    # A shard rebuilt since the workers loaded it is refused by name.
    second <- index$shards$file[2]
    annoy_build(x[31:60, ] + 1, second, n_trees = 3, seed = 2)
    expect_error(annoy_search(index, query, k = 5, parallel = TRUE),
                 paste0("shard 2 .*", basename(second), ".*replaced"))
    annoy_delete(path)
    future::plan(old)
  }

  # An in-memory big.matrix cannot reach the workers.
  before <- open_connections()
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  private <- bigmemory::as.big.matrix(x, shared = FALSE)
  expect_error(annoy_build(private, file.path(dir, "memory.ann"), shards = 2, parallel = TRUE),
               "in-memory big.matrix that worker processes")
  expect_length(list.files(dir, pattern = "^memory"), 0L)

  # A shard that fails on its worker is named; the same call resumes the build.
  broken <- make_big(x, layout = "filebacked")
  broken[50, 1] <- NaN
  path <- file.path(dir, "resumed.ann")
  expect_error(annoy_build(broken, path, n_trees = 3, seed = 2, shards = 3, parallel = TRUE),
               "shard 2 \\(rows 31-60.*failed to build")
  expect_false(file.exists(path))
  first <- Sys.glob(file.path(paste0(path, ".shards"), "*", "shard-00001.ann"))
  kept <- file.info(first)[c("mtime", "size")]
  broken[50, 1] <- x[50, 1]
  index <- annoy_build(broken, path, n_trees = 3, seed = 2, shards = 3, parallel = TRUE)
  expect_identical(file.info(first)[c("mtime", "size")], kept)
  expect_identical(annoy_search(index, query, k = 5, search_k = exhaustive,
                                parallel = TRUE)$index, expected$index)

  # A worker killed: the build names a shard and says to start new workers;
  # once they are started, the same call keeps what was built and finishes.
  pids <- unique(unlist(lapply(1:4, function(i) future::value(future::future(Sys.getpid())))))
  tools::pskill(pids[1], tools::SIGKILL)
  Sys.sleep(0.5)
  path <- file.path(dir, "killed.ann")
  build <- function() annoy_build(backed, path, n_trees = 3, seed = 2, shards = 3, parallel = TRUE)
  failed <- expect_error(build(), "^shard [1-3] \\(rows .*the worker stopped",
                         class = "torvinex_error")
  expect_match(conditionMessage(failed), "future::plan(current)", fixed = TRUE)
  expect_false(file.exists(path))
  current <- future::plan()
  close_connections_since(before)
  future::plan(current)
  expect_identical(annoy_search(build(), query, k = 5, search_k = exhaustive,
                                parallel = TRUE)$index, expected$index)
})
