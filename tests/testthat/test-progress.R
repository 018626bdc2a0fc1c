# The progress channel: everything is a message condition, lines fit the
# console, logs get a line per tenth with the rate and the time left, and a
# redrawn line is redrawn at most a few times a second.

progress_reporter <- torvinex:::progress_reporter

# A clock that stands still until the test moves it: clock$now() is what the
# reporter reads, clock$advance(seconds) moves it on.
fake_clock <- function() {
  now <- 0
  list(now = function() now, advance = function(seconds) now <<- now + seconds)
}

# A build-like call: `total` rows in `steps` steps, each `step_seconds` on
# the reporter's clock, a few tree updates, the end.
run_reporter <- function(label = "Building", total = 1000, steps = 1000, step_seconds = 0,
                         details = NULL) {
  clock <- fake_clock()
  reporter <- progress_reporter(label, total, verbose = TRUE, clock = clock$now)
  for (done in seq(0, total, length.out = steps + 1)[-1]) {
    clock$advance(step_seconds)
    reporter$update("rows", done)
  }
  for (seconds in c(0, 0.1, 0.2)) {
    reporter$update("trees", seconds)
    clock$advance(0.1)
  }
  reporter$finish(details)
}

test_that("a quiet call gets no reporter", {
  expect_null(progress_reporter("Building", 100, verbose = FALSE))
  expect_error(progress_reporter("Building", 100, verbose = NA), "`verbose`")
})

test_that("all progress is messages that suppressMessages() silences", {
  for (dynamic in c(FALSE, TRUE)) {
    local_console(dynamic = dynamic)
    conditions <- list()
    withCallingHandlers(run_reporter(), message = function(condition) {
      conditions[[length(conditions) + 1L]] <<- condition
      invokeRestart("muffleMessage")
    })
    expect_gt(length(conditions), 2)
    expect_true(all(vapply(conditions, inherits, logical(1), "torvinex_progress")))
    expect_silent(suppressMessages(run_reporter()))
    expect_identical(capture.output(suppressMessages(run_reporter()), type = "output"),
                     character())
  }
})

test_that("a log gets a line per tenth with the rate and the time left, then the trees and the end", {
  local_console()
  # 6,000 rows every 0.1 s: 60,000 rows a second.
  shown <- progress_output(run_reporter(total = 120000, steps = 20, step_seconds = 0.1,
                                        details = "120,000 rows, 10 trees"))
  expect_false(any(grepl("\r", shown, fixed = TRUE)))
  expect_true(all(endsWith(shown, "\n")))
  lines <- shown_lines(shown)
  expect_length(lines, 12)
  percents <- as.integer(sub(".* ([0-9]+)% .*", "\\1", lines[1:10]))
  expect_identical(percents, seq(10L, 100L, by = 10L))
  expect_match(lines[1], "^Building =+-+ +10% \\| 60k rows/s \\| 2s left$")
  expect_match(lines[5], "^Building =+-+ +50% \\| 60k rows/s \\| 1s left$")
  expect_match(lines[10], "^Building =+ 100% \\| 60k rows/s \\| 0s left$")
  # The tree step's line of a log: no spinner.
  expect_match(lines[11], "^Building: building trees, 0.[0-9] s so far$")
  expect_identical(lines[12], "Building: done in 2.3 s (trees 0.3 s), 120,000 rows, 10 trees")
})

test_that("every line fits the console, however long the label", {
  long <- paste("Building", strrep("a-long-file-name-", 8))
  cases <- expand.grid(width = c(40, 80, 120), dynamic = c(FALSE, TRUE),
                       label = c("Searching", long), stringsAsFactors = FALSE)
  for (case in seq_len(nrow(cases))) {
    local_console(cases$width[case], cases$dynamic[case])
    lines <- shown_lines(progress_output(run_reporter(cases$label[case], steps = 50,
                                                      step_seconds = 0.1)))
    what <- paste("width", cases$width[case], "dynamic", cases$dynamic[case])
    expect_gt(length(lines), 2)
    # A log keeps its end line whole, however wide.
    ended <- length(lines)
    if (!cases$dynamic[case]) expect_match(lines[ended], paste0(cases$label[case], ": done in "),
                                           fixed = TRUE, label = what)
    bars <- if (cases$dynamic[case]) lines else lines[-ended]
    expect_true(all(cli::ansi_nchar(bars, type = "width") <= cases$width[case]), label = what)
    # At 80 columns and more, the bar keeps its rate and time left.
    if (cases$width[case] >= 80) expect_true(any(grepl("rows/s \\| .+ left$", lines)), label = what)
  }
})

test_that("a redrawn line is redrawn at most about five times a second and cleared at the end", {
  local_console(dynamic = TRUE)
  clock <- fake_clock()
  shown <- progress_output({
    reporter <- progress_reporter("Building", 1000, verbose = TRUE, clock = clock$now)
    for (done in 1:500) {
      clock$advance(0.0002)
      reporter$update("rows", done)
    }
    clock$advance(0.3)
    reporter$update("rows", 600)
    reporter$update("trees", 0)
    clock$advance(0.1)
    reporter$update("trees", 0.1)
    clock$advance(0.2)
    reporter$update("trees", 0.3)
    reporter$finish()
  })
  expect_true(all(startsWith(shown[-length(shown)], "\r")))
  drawn <- shown[grepl("[^\r ]", shown) & !grepl("\n", shown)]
  # The first update, the one after the pause, the tree step beginning and
  # 0.3 s later (not 0.1 s later).
  expect_length(drawn, 4)
  expect_match(drawn[1], "^\rBuilding =*-+ +0% ")
  expect_match(drawn[2], "60% \\| [0-9.]+k? rows/s \\| [0-9]+s left")
  expect_match(drawn[3:4], "building trees")
  # Each bar is wiped before the next and before the end line.
  expect_match(shown[length(shown)], "^Building: done in .* \\(trees .*\\), 1,000 rows\n$")
  expect_match(shown[length(shown) - 1L], "^\r +\r$")
})

test_that("nothing but the end line shows before cli's delay has passed", {
  local_console()
  withr::local_options(cli.progress_show_after = 60)
  shown <- progress_output(run_reporter())
  expect_length(shown, 1)
  expect_match(shown, "^Building: done in ")
})

test_that("a reporter left drawing by an error clears its line when its caller exits", {
  local_console(dynamic = TRUE)
  failing <- function() {
    reporter <- progress_reporter("Building", 10, verbose = TRUE)
    reporter$update("rows", 5)
    stop("the build failed")
  }
  shown <- progress_output(expect_error(failing(), "the build failed"))
  expect_match(shown[1], "^\rBuilding =*-+ +50%")
  expect_match(shown[length(shown)], "^\r +\r$")
})

test_that("the reporter refuses a stage it does not know, and finish() ends it once", {
  local_console()
  reporter <- progress_reporter("Searching", 10, verbose = TRUE)
  expect_error(reporter$update("leaves", 1), "`stage`", class = "torvinex_error")
  shown <- progress_output({
    reporter$finish()
    reporter$finish()
    reporter$update("rows", 10)
  })
  expect_length(shown, 1)
  expect_match(shown, "^Searching: done in [0-9.]+ s, 10 rows\n$")
})

test_that("verbose calls label their steps briefly and fit 80 columns", {
  local_console()
  x <- clustered_points(300, 4)
  path <- local_index_path()
  built <- progress_output(annoy_build(x, path, n_trees = 4, seed = 1, block_size = 16,
                                       verbose = TRUE, n_threads = 1, graph = FALSE))
  knn <- progress_output(annoy_knn(x, k = 5, n_trees = 4, seed = 1, block_size = 16,
                                   verbose = TRUE, n_threads = 1))
  for (lines in list(shown_lines(built), shown_lines(knn))) {
    bars <- lines[!grepl(": done in ", lines, fixed = TRUE)]
    expect_true(all(cli::ansi_nchar(bars, type = "width") <= 80))
    expect_true(any(grepl("rows/s \\| .+ left$", lines)))
  }
  expect_match(shown_lines(built), paste0("^Building ", basename(path), "[ :]"))
  knn_lines <- shown_lines(knn)
  # annoy_knn()'s temporary file is never named.
  expect_false(any(grepl("knn-", knn_lines, fixed = TRUE)))
  expect_true(any(startsWith(knn_lines, "Building the index: done in ")))
  # The refinement starts from the forest's leaves: no row is searched.
  expect_true(any(startsWith(knn_lines, "Refining the graph: done in ")))
  expect_false(any(startsWith(knn_lines, "Searching")))
})

test_that("a build with a search graph reports its search, rounds and graph in order", {
  local_console()
  x <- clustered_points(300, 4)
  path <- local_index_path()
  lines <- shown_lines(progress_output(annoy_build(x, path, n_trees = 4, seed = 1,
                                                   verbose = TRUE, n_threads = 2)))
  steps <- c(search = "^Search graph: k-NN search: done in ",
             round = "^Refining the graph: done in .*, [0-9]+ rounds$",
             graph = paste0("^Built the search graph of ", basename(path), ": "),
             build = paste0("^Building ", basename(path), ": done in "))
  at <- vapply(steps, function(step) match(TRUE, grepl(step, lines)), integer(1))
  expect_false(anyNA(at), info = paste(lines, collapse = "\n"))
  expect_identical(order(at), seq_along(at))
  # The trees' time ends with the trees, before the graph.
  trees <- sub(".*\\(trees ([0-9.]+) s\\).*", "\\1", lines[at[["build"]]])
  graph <- sub(".* in ([0-9.]+) s$", "\\1", lines[at[["graph"]]])
  expect_lte(as.numeric(trees), as.numeric(sub(".*done in ([0-9.]+) s.*", "\\1",
                                               lines[at[["build"]]])) - as.numeric(graph) + 0.05)
})

test_that("a refinement's line counts rounds of at most its most, and its end the rounds run", {
  # A refinement that stops after round 4 of at most 10, each round 1 s.
  refine_lines <- function(width, dynamic) {
    local_console(width, dynamic)
    clock <- fake_clock()
    shown <- progress_output({
      reporter <- progress_reporter("Refining the graph", 10, verbose = TRUE, clock = clock$now,
                                    unit = "rounds")
      for (round in 1:4) {
        clock$advance(1)
        reporter$update("rows", round)
      }
      reporter$finish("4 rounds")
    })
    shown_lines(shown)
  }
  for (width in c(40, 80)) {
    lines <- refine_lines(width, dynamic = FALSE)
    expect_identical(lines[[5]], "Refining the graph: done in 4.0 s, 4 rounds")
    rounds <- lines[1:4]
    expect_true(all(cli::ansi_nchar(rounds, type = "width") <= width), label = width)
    # No bar or percent that a refinement stopping early would leave half-way.
    expect_false(any(grepl("%|==|--", rounds)), label = width)
    if (width >= 80) {
      expect_identical(rounds[[1]], "Refining the graph: round 1 of at most 10 | at most 9s left")
      expect_match(rounds[[4]], "round 4 of at most 10 \\| at most 6s left$")
    }
  }
  drawn <- refine_lines(80, dynamic = TRUE)
  expect_match(drawn[1], "^Refining the graph: round 1 of at most 10 ")
  expect_identical(drawn[length(drawn)], "Refining the graph: done in 4.0 s, 4 rounds")
})

test_that("a build in shards says how many and which shard it builds", {
  local_console()
  x <- clustered_points(3000, 4)
  dir <- withr::local_tempdir("progress-shards-")
  lines <- shown_lines(progress_output(annoy_build(x, file.path(dir, "three.ann"), shards = 3,
                                                   n_trees = 2, seed = 1, graph = FALSE,
                                                   verbose = TRUE, n_threads = 1)))
  expect_identical(lines[[1]], "Shards: 3,000 rows in 3 of about 1,000 rows")
  ends <- grep(": done in ", lines, value = TRUE)
  expect_identical(sub(":.*", "", ends), sprintf("Building shard %d of 3", 1:3))

  budget <- shown_lines(progress_output(annoy_build(x, file.path(dir, "budget.ann"),
                                                    max_memory = "1MB", seed = 1,
                                                    verbose = TRUE, n_threads = 1)))
  expect_match(budget[[1]], paste("^Shards: 3,000 rows in ([2-9]) of about [0-9,]+ rows,",
                                  "the fewest whose builds fit max_memory \\(1.0 MiB\\)$"))
  n_shards <- as.integer(sub("^Shards: 3,000 rows in ([0-9]+) .*", "\\1", budget[[1]]))
  expect_true(any(startsWith(budget, sprintf("Building shard %d of %d: done in ", n_shards,
                                             n_shards))))
})

test_that("a build in shards on workers says as each shard goes to a worker and comes back", {
  skip_if_not_installed("future")
  local_console()
  x <- make_big(clustered_points(600, 4), layout = "filebacked")
  withr::local_options(socketOptions = "no-delay")
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  dir <- withr::local_tempdir("progress-workers-")
  lines <- shown_lines(progress_output(annoy_build(x, file.path(dir, "w.ann"), shards = 3,
                                                   n_trees = 2, seed = 1, graph = FALSE,
                                                   verbose = TRUE, parallel = TRUE)))
  steps <- sprintf("Building shard %d of 3 on a worker", 1:3)
  sent <- match(paste0(steps, ": rows ", c("1-200", "201-400", "401-600"), " sent"), lines)
  done <- vapply(steps, function(step) {
    match(TRUE, grepl(paste0("^", step, ": done \\([0-9.]+ s since the build began\\)$"), lines))
  }, integer(1))
  expect_false(anyNA(c(sent, done)), info = paste(lines, collapse = "\n"))
  expect_true(all(sent < done))
})
