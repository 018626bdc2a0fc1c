# Runs tests/testthat against the first torvinex found on the library path and
# prints a summary line counting test blocks: "<label>: N passed, N failed".
# With a second argument, appends "passed failed skipped" to that file.
args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args) >= 1) args[[1]] else "Tests"
library(testthat)
results <- as.data.frame(test_dir("testthat", package = "torvinex", load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed > 0 | results$error)
skipped <- sum(results$skipped & !(results$failed > 0 | results$error))
passed <- nrow(results) - failed - skipped
cat(sprintf("\n%s: %d passed, %d failed, %d skipped\n", label, passed, failed, skipped))
if (length(args) >= 2) cat(passed, failed, skipped, "\n", file = args[[2]], append = TRUE)
quit(save = "no", status = if (failed > 0) 1 else 0)
