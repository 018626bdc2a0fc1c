# Shared fixtures for the tests: routine calls, small big.matrix inputs in
# every layout, brute-force neighbours per metric, progress output and
# mapped-file inspection.

metric_codes <- c(euclidean = 1L, angular = 2L, manhattan = 3L, dot = 4L)

# Calls a registered routine by name.
routine <- function(name, ...) {
  .Call(paste0("_torvinex_", name), ..., PACKAGE = "torvinex")
}

# A file path under the session's temporary directory, removed when the
# calling test (or `envir`) ends.
local_index_path <- function(envir = parent.frame(), fileext = ".ann") {
  path <- tempfile("index-", fileext = fileext)
  withr::defer(unlink(c(path, paste0(path, c(".meta", ".lock", ".graph")))), envir = envir)
  path
}

# A manifest path in a fresh directory, removed with everything in it when
# the calling test ends.
local_shards_path <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir("shards-", .local_envir = envir)
  file.path(dir, "index.ann")
}

# `x` copied into a new in-memory big.matrix of `type` (as.big.matrix() would
# end every copy with a full garbage collection).
in_memory_big <- function(x, type = "double") {
  bm <- bigmemory::big.matrix(nrow(x), ncol(x), type = type, init = NULL,
                              dimnames = dimnames(x))
  bm[, ] <- x
  bm
}

# `x` as a big.matrix of the given type and layout:
# "contiguous", "separated", "filebacked" or "submatrix" (a view with row and
# column offsets into a larger stored matrix).
make_big <- function(x, type = "double", layout = "contiguous", envir = parent.frame()) {
  switch(layout,
    contiguous = in_memory_big(x, type),
    separated = {
      bm <- bigmemory::big.matrix(nrow(x), ncol(x), type = type, separated = TRUE)
      bm[, ] <- x
      bm
    },
    filebacked = {
      dir <- tempfile("backing-")
      dir.create(dir)
      withr::defer(unlink(dir, recursive = TRUE), envir = envir)
      bm <- bigmemory::filebacked.big.matrix(nrow(x), ncol(x), type = type,
                                              backingfile = "data.bin",
                                              descriptorfile = "data.desc",
                                              backingpath = dir)
      bm[, ] <- x
      bm
    },
    submatrix = {
      padded <- matrix(999, nrow(x) + 3, ncol(x) + 2)
      padded[2 + seq_len(nrow(x)), 1 + seq_len(ncol(x))] <- x
      outer <- in_memory_big(padded, type)
      bigmemory::sub.big.matrix(outer, firstRow = 3, lastRow = nrow(x) + 2,
                                firstCol = 2, lastCol = ncol(x) + 1)
    },
    stop("unknown layout ", layout)
  )
}

big_layouts <- c("contiguous", "separated", "filebacked", "submatrix")

# Distances as the index library reports them for each metric (given by
# name or code).
metric_distance <- function(a, b, metric) {
  if (is.numeric(metric)) metric <- names(metric_codes)[metric_codes == metric]
  switch(metric,
    euclidean = sqrt(sum((a - b)^2)),
    angular = {
      norms <- sqrt(sum(a^2) * sum(b^2))
      sqrt(max(if (norms > 0) 2 - 2 * sum(a * b) / norms else 2, 0))
    },
    manhattan = sum(abs(a - b)),
    dot = sum(a * b)
  )
}

# `x` rounded to single precision, as the index stores it (dimensions kept).
to_single_precision <- function(x) {
  rounded <- readBin(writeBin(as.double(x), raw(), size = 4), "double", n = length(x), size = 4)
  array(rounded, dim = dim(x))
}

# Exact k nearest neighbours of each query row among the reference rows, in
# the library's order (the largest dot product first for the dot metric).
# With `exclude_self`, the query rows are the reference rows and each row's
# own item is left out.
brute_force_knn <- function(reference, query, k, metric, exclude_self = FALSE) {
  if (is.character(metric)) metric <- metric_codes[[metric]]
  reference <- to_single_precision(reference)
  query <- to_single_precision(query)
  index <- matrix(0L, nrow(query), k)
  distance <- matrix(0, nrow(query), k)
  for (i in seq_len(nrow(query))) {
    d <- apply(reference, 1, metric_distance, b = query[i, ], metric = metric)
    candidates <- seq_len(nrow(reference))
    if (exclude_self) candidates <- candidates[-i]
    ordered <- candidates[order(if (metric == metric_codes[["dot"]]) -d[candidates] else d[candidates])]
    index[i, ] <- ordered[seq_len(k)]
    distance[i, ] <- d[index[i, ]]
  }
  list(index = index, distance = distance)
}

# Well separated clustered points, so that an approximate search with enough
# trees finds the exact neighbours.
clustered_points <- function(n, n_dim, seed = 1) {
  withr::with_seed(seed, {
    centres <- matrix(rnorm(8 * n_dim, sd = 20), 8, n_dim)
    centres[sample.int(8, n, replace = TRUE), , drop = FALSE] +
      matrix(rnorm(n * n_dim), n, n_dim)
  })
}

# Runs `expr` and returns the text of every progress condition it signals.
progress_output <- function(expr) {
  shown <- character()
  withCallingHandlers(expr, torvinex_progress = function(condition) {
    shown <<- c(shown, conditionMessage(condition))
    invokeRestart("muffleMessage")
  })
  shown
}

# The lines of progress output as a console shows them: split at every
# carriage return and newline, blank ones dropped.
shown_lines <- function(shown) {
  lines <- unlist(strsplit(paste(shown, collapse = ""), "[\r\n]"))
  lines[nzchar(trimws(lines))]
}

# Progress shown at once, on a console of `width` columns, redrawn in place
# or not.
local_console <- function(width = 80, dynamic = FALSE, envir = parent.frame()) {
  withr::local_options(width = width, cli.width = width, cli.dynamic = dynamic,
                       cli.progress_show_after = 0, .local_envir = envir)
}

# The percentages shown by the bars of progress lines, in their order.
progress_percents <- function(lines) {
  bars <- grep("[0-9]+% \\|", lines, value = TRUE)
  as.integer(sub(".* ([0-9]+)% \\|.*", "\\1", bars))
}

# Files of this process that are currently memory-mapped.
mapped_files <- function() {
  maps <- readLines("/proc/self/maps")
  unique(sub("^\\S+\\s+\\S+\\s+\\S+\\s+\\S+\\s+\\S+\\s+", "", maps[grepl("/", maps)]))
}

is_mapped <- function(path) {
  normalizePath(path, mustWork = FALSE) %in% mapped_files()
}

# Files this process holds open.
is_open <- function(path) {
  links <- Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))
  normalizePath(path, mustWork = FALSE) %in% links
}

# An index of clustered points under tempdir(), without a search graph,
# removed when the calling test ends. Its `search_k` visits every leaf of
# every tree, so forest searches are exact.
local_clustered_index <- function(metric = "euclidean", n_ref = 40L, n_dim = 4L, n_trees = 20L,
                                  envir = parent.frame()) {
  reference <- clustered_points(n_ref, n_dim)
  index <- annoy_build(reference, local_index_path(envir), metric = metric, n_trees = n_trees,
                       seed = 42, n_threads = 1, graph = FALSE)
  list(index = index, path = index$path, reference = reference, metric = metric,
       n_ref = index$n_ref, n_dim = index$n_dim, search_k = n_ref * n_trees)
}

# Whether this process maps or holds open a file under the directory `dir`.
holds_files_under <- function(dir) {
  links <- Sys.readlink(list.files("/proc/self/fd", full.names = TRUE))
  any(startsWith(c(mapped_files(), links), paste0(normalizePath(dir), "/")), na.rm = TRUE)
}

# Fixtures store doubles as floats on purpose: bigmemory's warning about it is
# muted for the calling test (the option exists once bigmemory is loaded).
local_float_casts <- function(envir = parent.frame()) {
  loadNamespace("bigmemory")
  withr::local_options(bigmemory.typecast.warning = FALSE, .local_envir = envir)
}

# The message of the error that `expr` raises, or NA when it raises none.
error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

md5 <- function(path) unname(tools::md5sum(path))

# Evaluates `expr` while another process sends this one SIGINT after a
# second. Returns "interrupt" when the signal stopped `expr`, "returned" when
# `expr` ended first; a signal that comes after `expr` is taken here, not by
# the next test ("late").
interrupt_after_a_second <- function(expr) {
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    force(expr)
    "returned"
  }, interrupt = function(i) "interrupt")
  late <- tryCatch({
    Sys.sleep(max(0, 2 - (proc.time()[["elapsed"]] - started)))
    "none"
  }, interrupt = function(i) "late")
  if (late == "none") outcome else "late"
}

# A tmpfs of `size` (with further mount `options`, such as a number of
# inodes) mounted on a new directory until the calling test ends, or a skip
# where this process may not mount one.
local_small_disk <- function(size, options = NULL, envir = parent.frame()) {
  dir <- tempfile("small-disk-")
  dir.create(dir)
  mounted <- Sys.info()[["sysname"]] == "Linux" &&
    identical(unname(Sys.info()[["effective_user"]]), "root") &&
    system2("mount", c("-t", "tmpfs", "-o", paste(c(paste0("size=", size), options),
                                                  collapse = ","), "tmpfs", dir),
            stdout = FALSE, stderr = FALSE) == 0
  if (!mounted) {
    unlink(dir, recursive = TRUE)
    testthat::skip("a small file system can only be mounted by root on Linux")
  }
  withr::defer({
    system2("umount", dir, stdout = FALSE, stderr = FALSE)
    unlink(dir, recursive = TRUE)
  }, envir = envir)
  dir
}

# The connections open now, to note before workers are started.
open_connections <- function() rownames(showConnections(all = TRUE))

# Closes the connections opened since `before` was noted: those to the
# workers of a plan one of whose workers was killed on purpose. Its plan
# cannot shut them down, and R would otherwise close them, with a warning,
# when it next collects garbage.
close_connections_since <- function(before) {
  for (id in setdiff(open_connections(), before)) close(getConnection(as.integer(id)))
}

# A FIFO at `path`, or a skip where mkfifo is missing.
make_fifo <- function(path) {
  if (Sys.which("mkfifo") == "" || system2("mkfifo", path) != 0) skip("mkfifo is not available")
}

# A forked child evaluating `expr` (parallel::mcparallel()). This process
# collects its garbage first: the child's own collections would otherwise run
# the finalizers of unreferenced shared big.matrix objects it inherited, and
# take their shared counters from under this process, whose finalizers then
# leave a semaphore behind in /dev/shm.
fork_child <- function(expr) {
  gc()
  parallel::mcparallel(expr)
}

# The value of `expr` evaluated in a child process (or the message of its
# error), or "hung" when it has not returned within `seconds`: a call that
# blocks forever must fail the test, not stop the suite.
in_child_within <- function(expr, seconds = 30) {
  job <- fork_child(tryCatch(expr, error = conditionMessage))
  deadline <- Sys.time() + seconds
  while (Sys.time() < deadline) {
    done <- parallel::mccollect(job, wait = FALSE, timeout = 0.1)
    if (!is.null(done)) return(done[[1]])
  }
  tools::pskill(job$pid, tools::SIGKILL)
  parallel::mccollect(job, wait = TRUE)
  "hung"
}

# A pid that no process has (above Linux's largest).
dead_pid <- 1073741824L
