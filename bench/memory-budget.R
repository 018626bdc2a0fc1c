# Memory budgets held: each job runs with `max_memory` in a fresh R process
# (child/memory-budget-child.R) that makes its data, gives back the data's pages,
# resets its peak resident size and prints how far it rose over its resident
# size just before the call (VmHWM less VmRSS then), and for a job on two
# local `cluster` workers the largest growth of a worker's too. Shapes: wide
# rows (20,000 x 2,000 floats, shared and file-backed, built and their kNN
# found), many narrow rows (400,000 and 2,000,000 x 32), separated columns,
# file-backed data and outputs; and annoy_knn_recall() of a file-backed kNN
# result over 2,000,000 x 32 rows (512 MB), which has no budget but must not
# keep the file resident. The data live under a temporary directory, removed
# after each job.
# Usage: Rscript bench/memory-budget.R [--quick]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

jobs <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
job          rows     cols type   layout    outputs budget
build        20000    2000 float  memory    none    64MB
build        20000    2000 float  file      none    64MB
knn          20000    2000 float  file      none    64MB
build        400000   32   double separated none    64MB
knn          400000   32   double memory    none    128MB
knn          400000   32   double memory    file    128MB
knn          2000000  32   double file      file    256MB
knn_workers  2000000  32   double file      file    256MB
knn_recall   2000000  32   double file      file    256MB
")
if (quick) jobs$rows <- pmax(jobs$rows %/% 20, 2000)

# Runs one row of `jobs` in a child process; one row of figures.
measure <- function(job) {
  dir <- tempfile("budget-", tmpdir = work_dir)
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  load <- load_average()
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 shQuote(c(child_script("memory-budget-child.R"), unlist(job), dir)),
                 stdout = TRUE, stderr = TRUE)
  figure <- function(name) {
    line <- grep(paste0("^", name, " "), out, value = TRUE)
    if (length(line)) as.numeric(sub("^\\S+ ", "", line)) else NA_real_
  }
  if (is.na(figure("growth_mb"))) cat(out, sep = "\n")
  row <- data.frame(job = job$job, shape = sprintf("%d x %d %s", job$rows, job$cols, job$type),
                    layout = job$layout, outputs = job$outputs, budget = job$budget,
                    growth_mb = figure("growth_mb"), worker_growth_mb = figure("worker_growth_mb"),
                    seconds = figure("seconds"), load = load, stringsAsFactors = FALSE)
  say("  %s %s (%s, outputs %s) at %s: +%.1f MB%s in %.1f s (load %s)", row$job, row$shape,
      row$layout, row$outputs, row$budget, row$growth_mb,
      if (is.na(row$worker_growth_mb)) "" else sprintf(", workers +%.1f MB", row$worker_growth_mb),
      row$seconds, load)
  row
}

heading("Peak resident memory over the resident size before the call, against max_memory")
say("Cores: %d; load average before: %s", parallel::detectCores(), load_average())
table <- do.call(rbind, lapply(split(jobs, seq_len(nrow(jobs))), measure))
cat("\n")
print_table(table)
budget_mb <- as.numeric(sub("MB$", "", table$budget))
within <- table$growth_mb < budget_mb &
  (is.na(table$worker_growth_mb) | table$worker_growth_mb < budget_mb)
say("Target: every job's peak within its budget, workers' too (annoy_knn_recall() within the kNN's): %s",
    paste(ifelse(within, "met", "NOT met"), collapse = ", "))
