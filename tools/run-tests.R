# Runs tests/testthat against the installed package and prints a summary line
# counting test blocks: "N passed, N failed".
library(testthat)
results <- as.data.frame(test_dir("testthat", package = "torvinex", load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed > 0 | results$error)
skipped <- sum(results$skipped & !(results$failed > 0 | results$error))
passed <- nrow(results) - failed - skipped
cat(sprintf("\nTests: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(save = "no", status = if (failed > 0) 1 else 0)
