# Searches of many query rows against two installs of torvinex, LIB_A and
# LIB_B (for example the package before and after a change to how a search
# goes through its rows): a graph index of N x 32 rows around N / 1,430
# centres (1,430,000 by default, the size of a shard of 10,000,000 rows
# under a 1 GB budget), searched at k = 15, ef = 20 for the first 1,000,
# 10,000, 65,536 and 200,000 of 200,000 held-out query rows, on 1 and 2
# threads. The two installs run in turn in child processes (A B A B ...),
# each timing the best of `--reps` searches; the table gives each side's
# best microseconds a query over the rounds and B's speed-up over A.
# Usage: Rscript bench/search-order.R LIB_A LIB_B [--rows N] [--rounds R] [--reps R] [--quick]
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(script_dir, "common.R"))
libs <- bench_args[1:2]
if (length(libs) < 2 || anyNA(libs) || !all(dir.exists(libs))) {
  stop("give the two libraries to compare: Rscript bench/search-order.R LIB_A LIB_B", call. = FALSE)
}
n_rows <- if (quick) 20000L else as.integer(bench_option("--rows", 1430000))
n_query <- if (quick) 2000L else 200000L
rounds <- as.integer(bench_option("--rounds", 2))
reps <- as.integer(bench_option("--reps", 3))
n_dim <- 32L

data <- clustered_data(n_rows, n_query, n_dim, n_clusters = max(1L, n_rows %/% 1430L))
saveRDS(data$reference, file.path(work_dir, "rows.rds"))
saveRDS(data$query, file.path(work_dir, "query.rds"))
rm(data)
child <- child_script("search-order-child.R")
run_child <- function(lib, what) {
  system2("Rscript", c(child, lib, work_dir, what, reps), stdout = TRUE)
}
heading(sprintf("Searches of many rows: %d x %d rows, graph index, k = 15, ef = 20", n_rows, n_dim))
say("A: %s\nB: %s", libs[1], libs[2])
say("Load average before: %s", load_average())
invisible(run_child(libs[1], "build"))
times <- NULL
for (round in seq_len(rounds)) {
  for (side in c("A", "B")) {
    lines <- grep("^time ", run_child(libs[if (side == "A") 1 else 2], "search"), value = TRUE)
    fields <- do.call(rbind, strsplit(lines, " "))
    times <- rbind(times, data.frame(side = side, rows = as.integer(fields[, 2]),
                                     threads = as.integer(fields[, 3]),
                                     us = as.numeric(fields[, 4])))
  }
}
best <- aggregate(us ~ side + rows + threads, times, min)
table <- merge(best[best$side == "A", -1], best[best$side == "B", -1], by = c("rows", "threads"),
               suffixes = c("_A", "_B"))
table$speedup <- round(table$us_A / table$us_B, 2)
table[c("us_A", "us_B")] <- round(table[c("us_A", "us_B")], 1)
print_table(table[order(table$threads, table$rows), ], digits = 3)
say("Load average after: %s", load_average())
