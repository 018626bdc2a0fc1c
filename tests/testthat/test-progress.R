# The progress channel: everything is a message condition, plain lines are
# few, and the bar redraws in place at most a few times a second.

progress_reporter <- torvinex:::progress_reporter

# Runs `expr` and returns the text of every progress condition it signals.
progress_output <- function(expr) {
  shown <- character()
  withCallingHandlers(expr, torvinex_progress = function(condition) {
    shown <<- c(shown, conditionMessage(condition))
    invokeRestart("muffleMessage")
  })
  shown
}

# A build-like call: `total` rows in 1000 steps, some tree updates, the end.
run_reporter <- function(label = "Building", total = 1000, note = NULL) {
  reporter <- progress_reporter(label, total, verbose = TRUE)
  for (done in seq(0, total, length.out = 1001)[-1]) reporter$update("rows", done)
  for (seconds in c(0, 0.1, 0.2)) reporter$update("trees", seconds)
  reporter$finish(note)
}

test_that("a quiet call gets no reporter", {
  expect_null(progress_reporter("Building", 100, verbose = FALSE))
  expect_error(progress_reporter("Building", 100, verbose = NA), "`verbose`")
})

test_that("all progress is messages that suppressMessages() silences", {
  for (bar in c(FALSE, TRUE)) {
    withr::local_options(torvinex.progress_bar = bar)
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

test_that("without a console, a few plain lines: quarters, trees and the end", {
  withr::local_options(torvinex.progress_bar = FALSE)
  shown <- progress_output(run_reporter(total = 60000, note = "Built 60,000 rows x 784"))
  expect_length(shown, 6)
  expect_true(all(endsWith(shown, "\n")))
  expect_false(any(grepl("\r", shown, fixed = TRUE)))
  for (quarter in 1:4) expect_match(shown[quarter], sprintf("^Building: +%d%% \\(", 25 * quarter))
  expect_match(shown[4], "60,000 of 60,000 rows")
  expect_identical(shown[5], "Building: building trees\n")
  expect_match(shown[6], "^Built 60,000 rows x 784 in [0-9.]+ s \\(trees [0-9.]+ s\\)\n$")
})

test_that("a jump over several quarters gives one line, and finish() only one end", {
  withr::local_options(torvinex.progress_bar = FALSE)
  shown <- progress_output({
    reporter <- progress_reporter("Searching", 400, verbose = TRUE)
    reporter$update("rows", 10)
    reporter$update("rows", 390)
    reporter$update("rows", 400)
    reporter$finish()
    reporter$finish()
    reporter$update("rows", 400)
  })
  expect_length(shown, 3)
  expect_match(shown[1], "^Searching: +75% \\(390 of 400 rows\\)")
  expect_match(shown[2], "100%")
  expect_match(shown[3], "^Searching: 400 rows in [0-9.]+ s\n$")
})

test_that("in a console, one line redrawn at most about five times a second", {
  withr::local_options(torvinex.progress_bar = TRUE)
  shown <- progress_output({
    reporter <- progress_reporter("Building", 1000, verbose = TRUE)
    for (done in 1:500) reporter$update("rows", done)
    Sys.sleep(0.3)
    reporter$update("rows", 600)
    reporter$update("rows", 1000)
    reporter$update("trees", 0)
    Sys.sleep(0.3)
    reporter$update("trees", 0.3)
    reporter$finish()
  })
  # The first update, the one after the pause, the full bar, the tree step
  # beginning and after its pause, and the end.
  expect_length(shown, 6)
  expect_true(all(startsWith(shown, "\r")))
  expect_match(shown[2], "60%.*rows/s.*left")
  expect_match(shown[3], "\\[=+\\] 100%")
  expect_match(shown[4], "[-|/\\\\] building trees, [0-9.]+ s")
  spinner <- function(line) sub("^\rBuilding (.) building.*", "\\1", line)
  expect_identical(nchar(spinner(shown[4:5])), c(1L, 1L))
  expect_false(identical(spinner(shown[4]), spinner(shown[5])))
  expect_match(shown[6], "^\rBuilding: 1,000 rows in .* \\(trees .*\\) *\n$")
  # Each redraw covers the previous line.
  widths <- nchar(sub("\n$", "", shown))
  expect_true(all(widths[-1] >= widths[-length(widths)]))
})

test_that("the reporter refuses a stage it does not know", {
  reporter <- progress_reporter("Building", 10, verbose = TRUE)
  expect_error(reporter$update("leaves", 1), "`stage`", class = "torvinex_error")
})
