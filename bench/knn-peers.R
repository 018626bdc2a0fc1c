# The kNN graph (k = 15, every row against the others) by annoy_knn() beside
# the field's strongest peers, in one run: pynndescent's default NNDescent
# (its first 15 of 30 neighbours) and hnswlib (built at M 16 and
# ef_construction 200, then every row queried for 16 neighbours, itself
# dropped), from Debian's python3 packages through knn-peers.py. torvinex
# runs with its defaults, first and last in each round of methods, and with
# the more exact `refine_k = 25, n_trees = 8`. On Fashion-MNIST's 60,000 training images
# and on N x 32 rows around N / 1,000 centres (1,000,000 rows unless --rows
# says otherwise), on 1 and 2 threads: wall-clock seconds of the graph
# alone (data already in memory; numba's compilation left out) and the
# exact recall on 1,000 sampled rows. Run it on two pinned cores:
#   taskset -c 10,11 Rscript bench/knn-peers.R [--rows N] [--threads 1,2]
#     [--no-fashion] [--no-clusters] [--quick]
# A peer that is not installed is skipped with a line saying so.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

k <- 15L
exact_setting <- list(refine_k = 25L, n_trees = 8L)
n_rows <- as.integer(bench_option("--rows", if (quick) 20000 else 1000000))
threads <- as.integer(strsplit(as.character(bench_option("--threads", "1,2")), ",")[[1]])
python <- "/usr/bin/python3"
peer_script <- file.path(bench_dir, "knn-peers.py")

# Whether the peer's Python module loads. numpy-based peers run without the
# OpenBLAS core settings of the environment, here and in run_peer().
have_peer <- function(module) {
  if (!file.exists(python)) return(FALSE)
  status <- suppressWarnings(system2("env", c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
                                             python, "-c", shQuote(paste("import", module))),
                                     stdout = FALSE, stderr = FALSE))
  identical(as.integer(status), 0L)
}

# A peer's graph of the rows in the float file `data_path`: list(index, seconds).
run_peer <- function(peer, data_path, x, n_threads) {
  out_path <- file.path(work_dir, "peer-graph.bin")
  on.exit(unlink(out_path))
  out <- suppressWarnings(system2("env", c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
                                          python, shQuote(peer_script), peer, shQuote(data_path),
                                          nrow(x), ncol(x), k, n_threads, shQuote(out_path)),
                                  stdout = TRUE, stderr = TRUE))
  line <- grep("^seconds ", out, value = TRUE)
  if (!length(line)) stop(peer, " failed:\n", paste(out, collapse = "\n"))
  list(index = read_i32_matrix(out_path, nrow(x), k) + 1L,
       seconds = as.numeric(sub("^seconds ", "", line[1])))
}

run_torvinex <- function(x, n_threads, setting = list()) {
  started <- proc.time()[["elapsed"]]
  nn <- do.call(torvinex::annoy_knn, c(list(x, k = k, seed = 1, n_threads = n_threads), setting))
  list(index = nn$index, seconds = proc.time()[["elapsed"]] - started)
}

peers <- c(pynndescent = "pynndescent", hnswlib = "hnswlib")
for (peer in names(peers)) {
  if (!have_peer(peers[[peer]])) {
    say("%s skipped: %s cannot import it (Debian's python3-%s)", peer, python, peer)
    peers <- peers[names(peers) != peer]
  }
}

data_sets <- list()
if (!bench_flag("--no-fashion")) {
  data <- fashion_mnist()
  if (!is.null(data)) {
    data_sets$`Fashion-MNIST` <- if (quick) data$reference[seq_len(10000), ] else data$reference
  }
  rm(data)
}
if (!bench_flag("--no-clusters")) {
  data_sets$clusters <- clustered_data(n_rows, 1, 32, n_clusters = max(1L, n_rows %/% 1000L))$reference
}

say("Load average before: %s", load_average())
for (label in names(data_sets)) {
  x <- data_sets[[label]]
  heading(sprintf("kNN graph: %s (%d x %d, k = %d)", label, nrow(x), ncol(x), k))
  set.seed(7)
  sample_rows <- sort(sample.int(nrow(x), 1000L))
  truth <- drop_self(exact_knn(x, x[sample_rows, ], k + 1L), sample_rows)
  data_path <- write_f32(x, file.path(work_dir, "peer-data.bin"))
  methods <- c(list(`torvinex defaults` = function(n) run_torvinex(x, n)),
               lapply(stats::setNames(peers, names(peers)),
                      function(peer) function(n) run_peer(peer, data_path, x, n)),
               list(`torvinex refine_k = 25, n_trees = 8` = function(n) {
                      run_torvinex(x, n, exact_setting)
                    },
                    `torvinex defaults again` = function(n) run_torvinex(x, n)))
  rows <- list()
  for (n_threads in threads) {
    for (name in names(methods)) {
      run <- methods[[name]](n_threads)
      rows[[length(rows) + 1L]] <- data.frame(
        method = name, threads = n_threads, seconds = run$seconds,
        recall = recall(run$index[sample_rows, , drop = FALSE], truth), load = load_average())
      gc()
    }
  }
  unlink(data_path)
  table <- do.call(rbind, rows)
  print_table(table, digits = 4)
  for (n_threads in threads) {
    at <- table[table$threads == n_threads, ]
    peer_rows <- at[at$method %in% names(peers), ]
    for (name in c("torvinex defaults", "torvinex refine_k = 25, n_trees = 8")) {
      mine <- at[at$method == name, ]
      beaten <- peer_rows[peer_rows$recall <= mine$recall, ]
      say("%d thread%s, %s (%.1f s, recall %.4f): %s", n_threads, if (n_threads > 1) "s" else "",
          name, mine$seconds, mine$recall,
          if (nrow(beaten)) {
            paste(sprintf("%.2fx the speed of %s (%.1f s, %.4f)", beaten$seconds / mine$seconds,
                          beaten$method, beaten$seconds, beaten$recall), collapse = "; ")
          } else "every peer reaches a higher recall")
    }
  }
}
