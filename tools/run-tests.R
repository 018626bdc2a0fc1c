# Runs tests/testthat against the first torvinex found on the library path and
# prints a summary line counting expectations as testthat's own summary does
# (PASS, FAIL with errors, SKIP): "<label>: N passed, N failed, N skipped".
# With a second argument, appends "passed failed skipped" to that file; a
# third is a regular expression of the test files to run (their names
# without "test-" and ".R"), as testthat's `filter`.
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "Tests"
filter <- if (length(args) >= 3) args[[3]] else NULL
library(testthat)
# Every failure is reported, however many there are.
options(testthat.progress.max_fails = .Machine$integer.max)

# With TORVINEX_TEST_LOG set, each test's file and name are appended to that
# file as the test begins, so that whoever stops a suite that hangs can say
# which test it was in.
TestLog <- R6::R6Class("TestLog", inherit = Reporter, public = list(
  path = NULL,
  initialize = function(path) {
    super$initialize()
    self$path <- path
  },
  start_file = function(filename) cat("file ", filename, "\n", sep = "", file = self$path,
                                      append = TRUE),
  start_test = function(context, test) cat("test ", test, "\n", sep = "", file = self$path,
                                           append = TRUE)
))
# Where the output is no terminal (a log), the reporter writes a line per
# test file once it has run, without the spinner frames it would otherwise
# write as lines of their own at every expectation, nor a blank line before
# each line (where a terminal's line would be redrawn).
FileLines <- R6::R6Class("FileLines", inherit = ProgressReporter, public = list(
  show_status = function(complete = FALSE, ...) if (complete) super$show_status(complete, ...),
  cr = function() ""
))
progress <- if (cli::is_dynamic_tty()) {
  ProgressReporter$new(show_praise = FALSE)
} else {
  FileLines$new(show_praise = FALSE)
}
test_log <- Sys.getenv("TORVINEX_TEST_LOG")
reporter <- if (nzchar(test_log)) MultiReporter$new(list(progress, TestLog$new(test_log))) else progress
# An error after the last test (the suite's check for leftovers) ends test_dir()
# without its results; it counts as one failure.
after_suite <- 0L
results <- tryCatch(
  as.data.frame(test_dir("testthat", package = "torvinex", load_package = "installed",
                         reporter = reporter, filter = filter,
                         stop_on_failure = FALSE)),
  error = function(e) {
    message("Error after the tests: ", conditionMessage(e))
    after_suite <<- 1L
    NULL
  })
if (is.null(results)) {
  results <- data.frame(passed = integer(), failed = integer(), error = logical(),
                        skipped = logical())
}
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error) + after_suite
skipped <- sum(results$skipped)
cat(sprintf("\n%s: %d passed, %d failed, %d skipped\n", label, passed, failed, skipped))
if (length(args) >= 2) cat(passed, failed, skipped, "\n", file = args[[2]], append = TRUE)
quit(save = "no", status = if (failed > 0) 1 else 0)
