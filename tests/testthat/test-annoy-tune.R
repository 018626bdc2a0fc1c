# Tuning search_k: the grid, the stopping rule, the verdict, and the
# printed and plotted object.

# Indexes without a search graph, whose tuning varies search_k.
local_tuning_index <- function(x, n_trees, envir = parent.frame()) {
  path <- local_index_path(envir)
  withr::defer(unlink(paste0(path, ".meta")), envir = envir)
  annoy_build(x, path, n_trees = n_trees, seed = 7, graph = FALSE)
}

test_that("tuning a clustered index reaches its target and stops once it is confirmed", {
  x <- clustered_points(2000, 8)
  index <- local_tuning_index(x, n_trees = 5)
  tuning <- annoy_tune(index, x, k = 10, target = 0.95, n_sample = 100)

  expect_s3_class(tuning, "annoy_tuning")
  table <- tuning$table
  # Doubling from k + 1 times the number of trees.
  expect_identical(table$search_k, as.integer(55 * 2^(seq_len(nrow(table)) - 1)))
  expect_true(all(table$seconds_per_query > 0))
  # It stopped at the first two settings in a row that reach the target.
  n <- nrow(table)
  reached <- table$recall >= 0.95
  expect_identical(which(head(reached, -1) & tail(reached, -1)), n - 1L)
  expect_identical(tuning$search_k, table$search_k[n - 1])
  expect_false(tuning$more_trees)
})

test_that("every setting searches the same sample, and the caller's stream moves by one draw", {
  x <- matrix(runif(300 * 12), 300, 12)
  index <- local_tuning_index(x, n_trees = 2)
  grid <- c(22, 44, 88, 176, 352, 600)
  set.seed(3)
  tuning <- annoy_tune(index, x, k = 10, target = 0.99, n_sample = 60, search_k = grid)
  after_tuning <- runif(1)
  set.seed(3)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(runif(1), after_tuning)

  # A larger search_k inspects a superset of the nodes, so on the same rows
  # recall never falls; 600 candidates are every row of both trees, exact.
  expect_identical(tuning$table$search_k, as.integer(grid))
  expect_true(all(diff(tuning$table$recall) >= 0))
  expect_identical(tuning$table$recall[6], 1)
  set.seed(3)
  again <- annoy_tune(index, x, k = 10, target = 0.99, n_sample = 60, search_k = grid,
                      n_threads = 1)
  expect_identical(again$table$recall, tuning$table$recall)
})

test_that("a setting's time is that of warm searches, not of the first one or of a pause", {
  # Seconds each search takes on a fake clock: the first reads the files, the
  # fourth is interrupted by the machine.
  costs <- c(2, 0.01, 0.012, 0.1, 0.011, rep(0.01, 50))
  now <- 0
  runs <- 0L
  run <- function() {
    runs <<- runs + 1L
    now <<- now + costs[runs]
  }
  expect_equal(torvinex:::median_run_seconds(run, clock = function() now), 0.01)
  # Timed searches go on until 0.2 s have passed, however few that takes.
  expect_gte(sum(costs[2:runs]), 0.2)
  expect_lt(sum(costs[2:(runs - 1L)]), 0.2)
})

test_that("the verdict tells whether more trees would pay", {
  verdict <- torvinex:::tuning_verdict
  cases <- list(
    list(recall = c(0.80, 0.96, 0.97), default = TRUE, best = 200L, more = FALSE),
    list(recall = c(0.96, 0.94, 0.97, 0.98), default = FALSE, best = 400L, more = FALSE),
    list(recall = c(0.80, 0.90, 0.96), default = FALSE, best = 400L, more = FALSE),
    list(recall = c(0.80, 0.901, 0.903, 0.904), default = TRUE, best = NA_integer_, more = TRUE),
    list(recall = c(0.50, 0.70, 0.90), default = TRUE, best = NA_integer_, more = TRUE),
    list(recall = c(0.50, 0.70, 0.90), default = FALSE, best = NA_integer_, more = NA)
  )
  for (case in cases) {
    table <- data.frame(search_k = as.integer(100 * 2^(seq_along(case$recall) - 1)),
                        recall = case$recall, seconds_per_query = 1e-5)
    result <- verdict(table, 0.95, default_grid = case$default)
    expect_identical(result$search_k, case$best, info = toString(case$recall))
    expect_identical(result$more_trees, case$more, info = toString(case$recall))
  }
  levelled <- data.frame(search_k = 1:4, recall = c(0.80, 0.901, 0.903, 0.904),
                         seconds_per_query = 1e-5)
  expect_match(verdict(levelled, 0.95, TRUE)$note, "levels off at 0.904.*more trees")
})

test_that("a tuning prints its table and verdict and plots on a null device", {
  x <- clustered_points(500, 6)
  index <- local_tuning_index(x, n_trees = 3)
  tuning <- annoy_tune(index, x, k = 5, target = 0.9, n_sample = 40)
  printed <- capture.output(returned <- print(tuning))
  expect_identical(returned, tuning)
  expect_match(printed[1], paste("^<annoy_tuning> recall of the 5 nearest neighbours of 40",
                                  "indexed rows moved off themselves"))
  expect_length(printed, nrow(tuning$table) + 3)
  expect_match(printed[length(printed)], tuning$note, fixed = TRUE)
  expect_length(grep("<-$", printed), 1)

  pdf(NULL)
  withr::defer(dev.off())
  expect_identical(plot(tuning), tuning)
})

test_that("a tuning measures held-out rows when given, else moved indexed rows", {
  x <- clustered_points(500, 6)
  index <- annoy_build(x, local_index_path(), n_trees = 3, seed = 7)
  query <- clustered_points(60, 6, seed = 21)
  held_out <- withr::with_seed(1, annoy_tune(index, x, query, k = 5, ef = c(5, 10), n_sample = 60))
  expect_identical(held_out$tuned_on, "query rows")
  measured <- annoy_recall(index, x, query = query, k = 5, n_sample = 60, ef = 10)
  expect_identical(held_out$table$recall[2], measured$recall)
  moved <- withr::with_seed(1, annoy_tune(index, x, k = 5, ef = 5, n_sample = 60))
  expect_identical(moved$tuned_on, "moved indexed rows")
  # Moved rows are no nodes of the graph: a walk of the least effort misses
  # some of their neighbours.
  expect_lt(moved$table$recall, 1)
})

test_that("tuning arguments are checked and named", {
  x <- clustered_points(100, 4)
  index <- local_tuning_index(x, n_trees = 2)
  cases <- list(
    list(args = list(target = 0), arg = "`target`"),
    list(args = list(target = 1.2), arg = "`target`"),
    list(args = list(target = NA_real_), arg = "`target`"),
    list(args = list(search_k = c(10, -1)), arg = "`search_k`"),
    list(args = list(search_k = 2.5), arg = "`search_k`"),
    list(args = list(search_k = numeric()), arg = "`search_k`"),
    list(args = list(n_sample = 0), arg = "`n_sample`"),
    list(args = list(n_threads = 0), arg = "`n_threads`"),
    list(args = list(k = 101), arg = "`k`")
  )
  for (case in cases) {
    expect_error(do.call(annoy_tune, c(list(index, x), case$args)), case$arg, fixed = TRUE,
                 class = "torvinex_error")
  }
})
