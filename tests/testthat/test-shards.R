# Indexes in shards in one process, beyond what they share with an index in
# one file (searches, handles, recall, verification, deletion and added rows
# on every layout are in test-index-interface.R): ties merged across shards,
# the kNN graph across shards, the refusals of an index in shards built
# already, shards chosen by a memory budget, the manifest's refusals of
# shards replaced or missing, and a build that failed and its resumption.

# Exhaustive settings: every leaf of every tree, or a walk started from every row.
exhaustive <- 100000

test_that("merged neighbours tie by the lower row number, and shards smaller than k still merge", {
  y <- clustered_points(4, 3, seed = 5)
  x <- rbind(y, y, y)  # one copy a shard
  for (metric in c("euclidean", "dot")) {
    index <- annoy_build(x, local_shards_path(), metric = metric, n_trees = 2, seed = 1,
                         shards = 3)
    found <- annoy_search(index, y, k = 6, search_k = exhaustive, method = "forest")
    # Each row's three copies are equally near; the rows of every shard are
    # fewer than k.
    own <- found$index[, 1:3]
    if (metric == "euclidean") {
      expect_identical(own, cbind(1:4, 5:8, 9:12), label = metric)
    }
    expect_identical(found$index, brute_force_knn(x, y, 6, metric)$index, label = metric)
    expect_false(anyNA(found$index))
  }
})

test_that("the kNN graph across shards is every row's exact neighbours, itself left out", {
  x <- clustered_points(80, 4, seed = 3)
  expected <- brute_force_knn(x, x, 6, "euclidean", exclude_self = TRUE)
  for (shards in 1:3) {
    found <- annoy_knn(x, k = 6, search_k = exhaustive, seed = 2, shards = shards)
    expect_identical(found$index, expected$index, label = shards)
    expect_equal(found$distance, expected$distance, tolerance = 1e-5)
  }
  some <- annoy_knn(x, k = 6, search_k = exhaustive, seed = 2, shards = 2, subset = c(70, 3))
  expect_identical(some$index, expected$index[c(70, 3), ])
  with_self <- annoy_knn(x, k = 4, search_k = exhaustive, seed = 2, shards = 2,
                         include_self = TRUE)
  expect_identical(with_self$idx, cbind(1:80, expected$index[, 1:3]))
  out <- make_big(matrix(0L, 80, 6), "integer", "filebacked")
  annoy_knn(make_big(x, layout = "separated"), k = 6, search_k = exhaustive, seed = 2,
            shards = 3, index_out = out)
  expect_identical(out[, ], expected$index)
  # Running distances kept in single precision still merge to the nearest.
  in_floats <- make_big(matrix(0L, 80, 6), "float", "filebacked")
  out[, ] <- 0L
  annoy_knn(x, k = 6, search_k = exhaustive, seed = 2, shards = 3, index_out = out,
            distance_out = in_floats)
  expect_identical(out[, ], expected$index)
  expect_equal(in_floats[, ], expected$distance, tolerance = 1e-5)
  # Shards of 6 and 7 rows: the first one's graph holds five neighbours a
  # row, so its rows are searched in it rather than taken from its build.
  small <- x[1:13, ]
  expect_identical(annoy_knn(small, k = 6, search_k = exhaustive, seed = 2, shards = 2)$index,
                   brute_force_knn(small, small, 6, "euclidean", exclude_self = TRUE)$index)
  expect_error(annoy_knn(x, k = 6, shards = 2, refine = TRUE), "not available across shards")
})

test_that("an index in shards built already refuses build arguments and names a missing shard", {
  x <- clustered_points(80, 4, seed = 3)
  path <- local_shards_path()
  built <- annoy_build(x, path, n_trees = 3, seed = 2, shards = 3)
  expect_error(annoy_knn(path, k = 6, n_trees = 5), "`x` is an index in shards, built already")
  expect_error(annoy_search(path, x, k = 6, subset = 1), "only used when `query` is NULL")
  unlink(built$shards$file[2])
  expect_error(annoy_search(path, k = 6), "shard 2 .* is missing")
})

test_that("a memory budget chooses the shards", {
  x <- clustered_points(3000, 4)
  path <- local_shards_path()
  index <- annoy_build(x, path, n_trees = 3, seed = 1, max_memory = "1MB")
  expect_gt(index$n_shards, 1L)
  expect_identical(index$n_ref, 3000L)
  expect_error(annoy_build(x, path, max_memory = "lots"), "`max_memory` must be")
  expect_error(annoy_build(x[1:3, ], path, shards = 2), "at least two rows in every shard")
})

test_that("the manifest refuses a shard replaced or missing, naming its file", {
  x <- clustered_points(60, 4)
  path <- local_shards_path()
  index <- annoy_build(x, path, n_trees = 3, seed = 1, shards = 3, graph = FALSE)
  second <- index$shards$file[2]

  # Replaced: a shard rebuilt with its record, so only the manifest tells.
  saved <- tempfile()
  file.copy(c(second, paste0(second, ".meta")), c(saved, paste0(saved, ".meta")))
  annoy_build(x[21:40, ] + 1, second, n_trees = 3, seed = 1, graph = FALSE)
  for (call in list(function() annoy_index(path), function() annoy_search(index, x[1:2, ], k = 3),
                    function() annoy_open(index))) {
    expect_error(call(), paste0("shard 2 .*", basename(second), ".* replaced"))
  }
  file.copy(c(saved, paste0(saved, ".meta")), c(second, paste0(second, ".meta")),
            overwrite = TRUE)
  unlink(c(saved, paste0(saved, ".meta")))
  expect_silent(annoy_index(path))

  unlink(second)
  expect_error(annoy_index(path), paste0("shard 2 .*", basename(second), ".* is missing"))
})

test_that("a failed build opens as nothing, names its shard and is resumed", {
  x <- clustered_points(60, 4)
  broken <- make_big(x)
  broken[35, 2] <- NaN
  path <- local_shards_path()
  expect_error(annoy_build(broken, path, n_trees = 3, seed = 5, shards = 3),
               "shard 2 \\(rows 21-40.*failed to build.*row 15")
  expect_false(file.exists(path))
  expect_error(annoy_index(path), "does not exist")
  first <- Sys.glob(file.path(paste0(path, ".shards"), "*", "shard-00001.ann"))
  expect_length(first, 1L)
  kept <- file.info(first)[c("mtime", "size")]

  # The same call, the data mended, keeps the shard built and builds the rest.
  broken[35, 2] <- x[35, 2]
  index <- annoy_build(broken, path, n_trees = 3, seed = 5, shards = 3)
  expect_identical(index$shards$file[1], first)
  expect_identical(file.info(first)[c("mtime", "size")], kept)
  found <- annoy_search(index, x[1:4, ], k = 5, search_k = exhaustive)
  expect_identical(found$index, brute_force_knn(x, x[1:4, ], 5, "euclidean")$index)

  # A rebuild replaces the shards whole, leaving one build folder.
  rebuilt <- annoy_build(x, path, n_trees = 3, seed = 6, shards = 2)
  expect_length(list.dirs(paste0(path, ".shards"), recursive = FALSE), 1L)
  expect_false(file.exists(first))
  expect_identical(rebuilt$n_shards, 2L)
})

test_that("an error or an interrupt in a kNN graph across shards leaves nothing behind", {
  x <- make_big(clustered_points(40, 3))
  x[30, 1] <- Inf
  dir <- withr::local_tempdir("shards-knn-")
  expect_error(annoy_knn(x, k = 3, shards = 2, tmpdir = dir), "shard 2")
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)

  # Walks started from every row of a shard take far longer than a second.
  # Shared matrices of earlier tests are collected first, so that no
  # finalizer of theirs is what the signal interrupts.
  large <- clustered_points(20000, 16, seed = 4)
  out <- make_big(matrix(0L, 20000, 10), "integer", "filebacked")
  invisible(gc())
  outcome <- interrupt_after_a_second(
    annoy_knn(large, k = 10, shards = 4, search_k = 20000, tmpdir = dir, index_out = out))
  expect_identical(outcome, "interrupt")
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
})
