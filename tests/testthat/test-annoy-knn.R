# annoy_knn(): the neighbours of every row in one call, built, searched and
# refined in a temporary index that is removed again.

knn_files <- function() list.files(tempdir(), pattern = "^knn-")

test_that("annoy_knn equals building and searching every row, and leaves no file behind", {
  dir <- withr::local_tempdir("api-knn-")
  x <- clustered_points(120, 5, seed = 6)
  before <- knn_files()
  index <- annoy_build(x, file.path(dir, "i.ann"), metric = "angular", n_trees = 6, seed = 8)
  expected <- annoy_search(index, k = 4)
  expect_identical(annoy_knn(x, k = 4, metric = "angular", n_trees = 6, seed = 8, refine = FALSE),
                   expected)

  backed <- make_big(x, layout = "filebacked")
  nn <- bigmemory::big.matrix(120, 4, type = "integer")
  dist <- bigmemory::big.matrix(120, 4, type = "double")
  returned <- withVisible(annoy_knn(bigmemory::describe(backed), k = 4, metric = "angular",
                                    n_trees = 6, seed = 8, index_out = nn, distance_out = dist,
                                    refine = FALSE))
  expect_false(returned$visible)
  expect_identical(nn[, ], expected$index)
  expect_identical(dist[, ], expected$distance)
  # The same seed drawn from R's random stream gives the same neighbours.
  expect_identical(withr::with_seed(3, annoy_knn(x, k = 4)), withr::with_seed(3, annoy_knn(x, k = 4)))

  late_na <- make_big(x)
  late_na[110, 3] <- NA
  expect_error(annoy_knn(late_na, k = 4), "non-finite")
  expect_identical(knn_files(), before)
})

test_that("annoy_knn(subset = ) gives the rows of the subset, in its order, searched among all", {
  x <- clustered_points(120, 5, seed = 6)
  # An exhaustive search_k, so that searches for fewer neighbours find the same nearest ones.
  everything <- annoy_knn(x, k = 4, n_trees = 6, seed = 8, search_k = 5000)
  rows <- c(117, 3, 50, 3)
  expect_identical(annoy_knn(x, k = 4, n_trees = 6, seed = 8, search_k = 5000, subset = rows),
                   lapply(everything, function(m) m[rows, , drop = FALSE]))
  nn <- bigmemory::big.matrix(4, 3, type = "integer")
  annoy_knn(x, k = 3, n_trees = 6, seed = 8, search_k = 5000, subset = rows,
            include_self = TRUE, index_out = nn)
  expect_identical(nn[, ], cbind(as.integer(rows), everything$index[rows, 1:2]))
})

test_that("annoy_knn(max_rounds = ) lifts a weak forest's graph to the exact one", {
  x <- clustered_points(300, 8, seed = 31)
  exact <- brute_force_knn(x, x, 6, metric_codes[["euclidean"]], exclude_self = TRUE)$index
  recall <- function(found) mean(vapply(seq_len(nrow(x)), function(i) {
    length(intersect(found[i, ], exact[i, ])) / 6
  }, numeric(1)))
  forest <- annoy_knn(x, k = 6, n_trees = 1, search_k = 20, seed = 2, n_threads = 1,
                      refine = FALSE)
  refined <- annoy_knn(x, k = 6, n_trees = 1, search_k = 20, seed = 2, n_threads = 1,
                       max_rounds = 20)
  expect_lt(recall(forest$index), 0.95)
  expect_gte(recall(refined$index), 0.99)
  with_self <- annoy_knn(x, k = 7, n_trees = 1, search_k = 20, seed = 2, n_threads = 1,
                         max_rounds = 20, include_self = TRUE)
  expect_identical(with_self$index, cbind(seq_len(300), refined$index))
  expect_identical(with_self$distance[, 1], rep(0, 300))
  expect_error(annoy_knn(x, k = 6, refine = 0), "`refine` must be TRUE, FALSE or NULL",
               class = "torvinex_error")
})

test_that("by default annoy_knn() refines a forest of 3 trees, and keeps the statistics", {
  dir <- withr::local_tempdir("api-knn-defaults-")
  x <- clustered_points(600, 6, seed = 9)
  n <- nrow(x)
  # The same steps one by one, all from one seed: a refinement works on 15
  # neighbours (k + 3, at least 15) and keeps the nearest 5. With the
  # default search_k, annoy_knn() starts it from the forest's leaves; with a
  # search_k given, from a search of every row, as here.
  steps <- function(n_trees, rounds, search_k = 45) {
    index <- annoy_build(x, file.path(dir, paste0(n_trees, ".ann")), n_trees = n_trees, seed = 4,
                         n_threads = 1)
    if (rounds == 0) return(annoy_search(index, k = 5, n_threads = 1))
    found <- annoy_search(index, k = 15, search_k = search_k, n_threads = 1)
    refined <- annoy_refine(index, found, max_rounds = rounds, seed = 4, n_threads = 1)
    structure(lapply(refined[c("index", "distance")], function(m) m[, 1:5]),
              refinement = attr(refined, "refinement"))
  }
  knn <- function(...) annoy_knn(x, k = 5, seed = 4, n_threads = 1, ...)
  refined <- knn()
  exact <- brute_force_knn(x, x, 5, metric_codes[["euclidean"]], exclude_self = TRUE)
  expect_gte(mean(refined$index == exact$index), 0.99)
  # The fixture tells the forests apart, a refined graph from the forest's,
  # and the leaves' start from a search's.
  expect_false(identical(steps(3, 0)$index, steps(50, 0)$index))
  expect_false(identical(steps(3, 0)$index, steps(3, 1)$index))
  expect_false(identical(knn(max_rounds = 1), steps(3, 1)))
  cases <- list(list(knn(search_k = 45), steps(3, 10)),
                list(knn(search_k = 45, max_rounds = 1), steps(3, 1)),
                list(knn(refine = FALSE), steps(50, 0)),
                list(knn(refine = FALSE, n_trees = 3), steps(3, 0)))
  for (case in cases) expect_identical(case[[1]], case[[2]])

  # Every form of the result keeps the statistics: outputs in place (float
  # distances too), each row itself in front, in R matrices or outputs.
  stats <- attr(refined, "refinement")
  expect_identical(stats$rounds, length(stats$updates))
  local_float_casts()
  nn <- make_big(matrix(0L, n, 5), type = "integer")
  dist <- make_big(matrix(0, n, 5), type = "float")
  returned <- withVisible(knn(index_out = nn, distance_out = dist))
  expect_false(returned$visible)
  expect_identical(attr(returned$value, "refinement"), stats)
  expect_identical(nn[, ], refined$index)
  expect_equal(dist[, ], refined$distance, tolerance = 1e-6)
  with_self <- annoy_knn(x, k = 6, seed = 4, n_threads = 1, include_self = TRUE)
  self_index <- cbind(seq_len(n), refined$index)
  self_distance <- cbind(0, refined$distance)
  expect_identical(with_self, structure(list(index = self_index, distance = self_distance,
                                             idx = self_index, dist = self_distance),
                                        refinement = stats))
  nn <- make_big(matrix(0L, n, 6), type = "integer", layout = "separated")
  dist <- make_big(matrix(0, n, 6))
  returned <- annoy_knn(x, k = 6, seed = 4, n_threads = 1, include_self = TRUE, index_out = nn,
                        distance_out = dist)
  expect_identical(attr(returned, "refinement"), stats)
  expect_identical(list(index = nn[, ], distance = dist[, ]), unclass(with_self)[1:2])
  expect_error(knn(n_trees = 0), "`n_trees` must be -1 or a positive", class = "torvinex_error")
})

test_that("annoy_knn(refine_k = ) refines that many neighbours a row and keeps the nearest k", {
  dir <- withr::local_tempdir("api-knn-refine-k-")
  x <- withr::with_seed(12, matrix(rnorm(200 * 8), 200, 8))
  exact <- brute_force_knn(x, x, 4, metric_codes[["euclidean"]], exclude_self = TRUE)
  knn <- function(...) annoy_knn(x, k = 4, n_trees = 1, seed = 3, n_threads = 1, ...)
  # The same steps one by one: a search for `refine_k` neighbours, refined.
  index <- annoy_build(x, file.path(dir, "one.ann"), n_trees = 1, seed = 3, n_threads = 1)
  refined <- annoy_refine(index, annoy_search(index, k = 24, n_threads = 1),
                          seed = 3, n_threads = 1)
  longer <- knn(refine_k = 24)
  expect_identical(longer$index, refined$index[, 1:4])
  expect_equal(longer$distance, refined$distance[, 1:4])
  expect_false(identical(knn(refine_k = 24, max_rounds = 1)$index,
                         knn(max_rounds = 1)$index))
  # Lists of every other row hold the exact neighbours, in outputs as in R.
  expect_identical(knn(refine_k = 199)$index, exact$index)
  nn <- make_big(matrix(0L, 200, 4), type = "integer")
  knn(refine_k = 199, index_out = nn)
  expect_identical(nn[, ], exact$index)

  refusals <- list(
    list(list(refine_k = 3), "`refine_k` must be a whole number from 4 .* to 199"),
    list(list(refine_k = 200), "`refine_k` must be a whole number from 4 .* to 199"),
    list(list(refine_k = 6.5), "`refine_k` must be a whole number"),
    list(list(refine_k = 6, refine = FALSE), "`refine_k` is the length of the lists"),
    list(list(refine_k = 6, subset = 1:3), "`refine_k` is the length of the lists"),
    list(list(refine_k = 6, shards = 2), "`refine_k` is the length of the lists"))
  for (refusal in refusals) {
    expect_error(do.call(knn, refusal[[1]]), refusal[[2]], class = "torvinex_error")
  }
  expect_error(annoy_knn(x, k = 4, n_trees = 1, seed = 3, n_threads = 1, include_self = TRUE,
                         refine_k = 2), "`refine_k` must be a whole number from 3",
               class = "torvinex_error")
})

test_that("annoy_knn() starts its refinement from the forest's leaves, alike on every thread count", {
  exact_lists <- function(x, k) {
    brute_force_knn(x, x, k, metric_codes[["euclidean"]], exclude_self = TRUE)
  }
  # Rows of 60 dimensions, whose leaves (up to 62 rows) are cut in parts,
  # with 80 copies of one row, whose parts do not split by distance.
  x <- clustered_points(1200, 60, seed = 14)
  x[1:80, ] <- rep(x[1, ], each = 80)
  knn <- function(n_threads, seed = 6, ...) {
    annoy_knn(x, k = 8, n_trees = 2, seed = seed, n_threads = n_threads, ...)
  }
  first <- knn(1, max_rounds = 1)
  for (n_threads in 2:3) {
    expect_identical(knn(n_threads, max_rounds = 1), first, info = n_threads)
  }
  expect_false(identical(knn(1, max_rounds = 1, seed = 7)$index, first$index))
  exact <- exact_lists(x, 8)
  recall <- function(found, rows) {
    mean(vapply(rows, function(i) length(intersect(found[i, ], exact$index[i, ])), 0)) / 8
  }
  # One round from the leaves already finds most neighbours (from rows
  # drawn at random it would find few); the rounds find nearly all.
  far <- 81:1200
  expect_gte(recall(first$index, far), 0.8)
  refined <- knn(2)
  expect_gte(recall(refined$index, far), 0.98)
  # A copy's neighbours are the other copies, at distance 0.
  expect_true(all(refined$index[1:80, ] <= 80 & refined$index[1:80, ] != 1:80))

  # Leaves of a few rows leave most of a long list to be filled by other
  # rows: every list holds distinct rows other than its own, and lists of
  # every other row are exact.
  small <- clustered_points(150, 3, seed = 2)
  for (refine_k in c(60L, 149L)) {
    nn <- annoy_knn(small, k = 5, n_trees = 1, seed = 1, n_threads = 2, refine_k = refine_k,
                    max_rounds = 1)
    expect_true(all(nn$index >= 1 & nn$index <= 150 & nn$index != seq_len(150)))
    expect_false(any(apply(nn$index, 1, anyDuplicated) > 0))
  }
  expect_identical(nn$index, exact_lists(small, 5)$index)
})

test_that("annoy_knn() keeps its temporary index in `tmpdir` and removes it", {
  dir <- withr::local_tempdir("knn-tmpdir-")
  x <- clustered_points(60, 3, seed = 4)
  expected <- annoy_knn(x, k = 3, n_trees = 2, seed = 1, n_threads = 1)
  withr::with_options(list(torvinex.scratch_dir = dir), {
    expect_identical(annoy_knn(x, k = 3, n_trees = 2, seed = 1, n_threads = 1), expected)
  })
  expect_identical(annoy_knn(x, k = 3, n_trees = 2, seed = 1, n_threads = 1, tmpdir = dir),
                   expected)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  expect_error(annoy_knn(x, k = 3, tmpdir = file.path(dir, "missing")),
               "`tmpdir` is not an existing directory", class = "torvinex_error")
})
