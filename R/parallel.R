# Searches spread over the workers of the future framework. The parent cuts
# the query rows into contiguous ranges, sends each range to a worker as a
# future and collects the outcomes. A worker opens the index file itself,
# attaches the big.matrix query and outputs from their descriptors, views its
# own rows and writes its results straight into the shared outputs, so no
# neighbour matrix travels back to the parent.

# Ranges per worker: one, since every range maps the index file anew and its
# pages fault in again, which costs more than an uneven finish saves.
ranges_per_worker <- 1L
# The fewest rows a range is cut into, so that small searches stay few futures.
min_range_rows <- 50L
# Rows a worker searches between two writes in a self-search (it holds their
# k + 1 neighbours in R matrices for that long).
self_search_block <- 65536L

# Whether this search goes to workers: `parallel` is TRUE, the future package
# is loaded (any plan other than the default one loads it) and the current
# plan has more than one worker.
use_workers <- function(parallel) {
  parallel && isNamespaceLoaded("future") && future::nbrOfWorkers() > 1
}

# Whether every worker of the current plan runs on this machine, so that
# shared-memory big.matrix objects and this session's temporary directory are
# within its reach. Cluster plans are local when all their hosts name this
# machine; plans of other kinds are taken as possibly remote.
workers_are_local <- function(strategy = future::plan("next")) {
  if (inherits(strategy, c("multicore", "multisession", "callr", "mirai_multisession"))) {
    return(TRUE)
  }
  if (!inherits(strategy, "cluster")) return(FALSE)
  workers <- formals(strategy)$workers
  # A default left as a call, such as availableWorkers(), is evaluated as
  # the plan would evaluate it.
  if (is.language(workers)) {
    workers <- tryCatch(eval(workers, envir = asNamespace("future")), error = function(e) NULL)
  }
  hosts <- if (is.numeric(workers)) {
    "localhost"
  } else if (is.character(workers)) {
    workers
  } else if (inherits(workers, "cluster")) {
    vapply(workers, function(node) if (is.character(node$host)) node$host[1] else NA_character_,
           character(1))
  } else {
    NA_character_
  }
  all(hosts %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]]))
}

# The directory where temporary shared files are made: the option
# `torvinex.scratch_dir` when set (a directory every worker can reach),
# otherwise this session's temporary directory.
scratch_dir <- function() {
  dir <- getOption("torvinex.scratch_dir")
  if (is.null(dir)) return(tempdir())
  check_string(dir, "getOption(\"torvinex.scratch_dir\")")
  if (!dir.exists(dir)) abort("the directory in option torvinex.scratch_dir does not exist: ", dir)
  normalizePath(dir)
}

in_session_tempdir <- function(path) {
  temp <- normalizePath(tempdir())
  path <- normalizePath(path, mustWork = FALSE)
  startsWith(path, paste0(temp, .Platform$file.sep)) || identical(path, temp)
}

remote_fix <- paste("workers of this plan may run on other machines, which cannot read this",
                    "session's temporary directory; put it on a file system every worker",
                    "shares (see option torvinex.scratch_dir)")

# Refuses a big.matrix that the workers cannot attach: an in-memory matrix
# that is not shared lives only in this process, and a shared-memory one only
# on this machine.
check_worker_big <- function(bm, arg, local) {
  if (is.null(bm) || !methods::is(bm, "big.matrix")) return(invisible(bm))
  if (!bigmemory::is.shared(bm)) {
    abort("`", arg, "` is an in-memory big.matrix that worker processes cannot reach; ",
          "use a shared or file-backed big.matrix, or search with parallel = FALSE")
  }
  if (!local) {
    if (!bigmemory::is.filebacked(bm)) {
      abort("`", arg, "` is a shared-memory big.matrix, which workers on other machines ",
            "cannot attach; use a file-backed big.matrix on a file system every worker shares")
    }
    backing <- bigmemory::describe(bm)@description$dirname
    if (in_session_tempdir(backing)) {
      abort("`", arg, "` is backed by a file in this session's temporary directory, and ",
            remote_fix)
    }
  }
  invisible(bm)
}

# A self-search's rows as a worker reads them: the indexed matrix as a
# big.matrix or an ordinary matrix of doubles, of the index's shape.
as_self_source <- function(reference, record) {
  bm <- attach_big(reference, "reference")
  if (is.null(bm)) {
    reference <- check_dense_values(reference, "reference")
  } else {
    reference <- check_big_values(bm, "reference", c("double", "float"))
  }
  if (nrow(reference) != record$n_ref || ncol(reference) != record$n_dim) {
    abort("`reference` must be the indexed matrix, with ", record$n_ref, " rows and ",
          record$n_dim, " columns (it has ", nrow(reference), " x ", ncol(reference), ")")
  }
  reference
}

# For annoy_knn() on workers: refuses a big.matrix reference or outputs the
# workers cannot reach before the build, and returns the directory for the
# temporary index file.
knn_worker_dir <- function(x, outputs) {
  local <- workers_are_local()
  check_worker_big(x, "x", local)
  for (arg in names(outputs)) check_worker_big(outputs[[arg]], arg, local)
  dir <- scratch_dir()
  if (!local && in_session_tempdir(dir)) abort("the temporary index file needs a directory that, as ", remote_fix)
  dir
}

# Contiguous row ranges, `ranges_per_worker` per worker, as a two-column matrix of
# first and last rows.
worker_ranges <- function(n_query, n_workers) {
  n_workers <- if (is.finite(n_workers)) as.integer(n_workers) else 64L
  n_ranges <- max(1L, min(n_workers * ranges_per_worker, n_query %/% min_range_rows))
  bounds <- unique(as.integer(round(seq(0, n_query, length.out = n_ranges + 1L))))
  cbind(first = bounds[-length(bounds)] + 1L, last = bounds[-1L])
}

# A temporary output for the workers to write: shared memory when they all
# run on this machine, a file under the scratch directory otherwise. Returns
# the big.matrix and the files to remove afterwards.
temporary_output <- function(n_query, k, type, local) {
  if (local) {
    return(list(bm = bigmemory::big.matrix(n_query, k, type = type, shared = TRUE),
                files = character()))
  }
  dir <- scratch_dir()
  if (in_session_tempdir(dir)) abort("the results need a temporary file that, as ", remote_fix)
  name <- basename(tempfile("torvinex-out-"))
  bm <- bigmemory::filebacked.big.matrix(n_query, k, type = type, backingpath = dir,
                                          backingfile = paste0(name, ".bin"),
                                          descriptorfile = paste0(name, ".desc"))
  list(bm = bm, files = file.path(dir, paste0(name, c(".bin", ".desc"))))
}

# Runs a checked search on the workers of the current plan. `source` holds the
# query rows (for a self-search, the indexed matrix) as a big.matrix or an
# ordinary matrix; outputs are big.matrix objects or NULL for R matrices.
# Returns what annoy_search() returns.
search_workers <- function(record, source, self_search, n_query, k, search_k, index_out,
                           distance_out, block_size, verbose, prefault) {
  local <- workers_are_local()
  record$path <- normalizePath(record$path)
  verify_index(record)
  if (!local && in_session_tempdir(record$path)) {
    abort("the index file ", record$path, " is in this session's temporary directory, and ",
          remote_fix)
  }
  check_worker_big(source, if (self_search) "reference" else "query", local)
  check_worker_big(index_out, "index_out", local)
  check_worker_big(distance_out, "distance_out", local)

  to_r <- is.null(index_out)
  if (to_r) {
    made <- list(temporary_output(n_query, k, "integer", local))
    on.exit(unlink(made[[1]]$files), add = TRUE)
    made[[2]] <- temporary_output(n_query, k, "double", local)
    on.exit(unlink(made[[2]]$files), add = TRUE)
    index_out <- made[[1]]$bm
    distance_out <- made[[2]]$bm
  }
  describe_or_null <- function(x) if (is.null(x)) NULL else bigmemory::describe(x)
  big_source <- methods::is(source, "big.matrix")
  shared <- list(record = record, self_search = self_search, k = k, search_k = search_k,
                 block_size = block_size, prefault = prefault,
                 source = if (big_source) bigmemory::describe(source),
                 index_out = describe_or_null(index_out),
                 distance_out = describe_or_null(distance_out))

  ranges <- worker_ranges(n_query, future::nbrOfWorkers())
  futures <- vector("list", nrow(ranges))
  for (r in seq_len(nrow(ranges))) {
    task <- shared
    task$first <- ranges[r, "first"]
    task$last <- ranges[r, "last"]
    # An ordinary matrix travels in pieces: each future carries only its rows.
    if (!big_source) task$rows <- source[task$first:task$last, , drop = FALSE]
    futures[[r]] <- future::future(search_range(task),
                                   globals = list(task = task, search_range = search_range),
                                   packages = "torvinex", seed = NULL)
  }

  started <- proc.time()[["elapsed"]]
  failures <- character()
  for (r in seq_len(nrow(ranges))) {
    outcome <- tryCatch(future::value(futures[[r]]),
                        error = function(e) conditionMessage(e))
    span <- sprintf("rows %d-%d", ranges[r, "first"], ranges[r, "last"])
    if (is.character(outcome)) {
      failures <- c(failures, paste0(span, ": ", outcome))
    } else if (verbose) {
      message(sprintf("Searched rows %d-%d of %d (%3.0f%%), %.1f s", ranges[r, "first"],
                      ranges[r, "last"], n_query, 100 * ranges[r, "last"] / n_query,
                      proc.time()[["elapsed"]] - started))
    }
  }
  if (length(failures)) {
    abort(failures[1],
          if (length(failures) > 1) sprintf(" (and %d more ranges failed: %s)",
                                            length(failures) - 1L,
                                            paste(failures[-1], collapse = "; ")))
  }
  if (to_r) return(list(index = index_out[, , drop = FALSE],
                        distance = distance_out[, , drop = FALSE]))
  invisible(list(index = index_out, distance = distance_out))
}

# The work of one future: searches rows `task$first`..`task$last` and writes
# them into the outputs. Returns TRUE, or the error's message so that the
# parent can name the range that failed.
search_range <- function(task) {
  tryCatch({
    first <- task$first
    last <- task$last
    n_rows <- last - first + 1L
    rows <- if (is.null(task$source)) task$rows else
      row_range(bigmemory::attach.big.matrix(task$source), first, last)
    index_out <- row_range(bigmemory::attach.big.matrix(task$index_out), first, last)
    distance_out <- if (!is.null(task$distance_out)) {
      row_range(bigmemory::attach.big.matrix(task$distance_out), first, last)
    }
    handle <- annoy_open(task$record, prefault = task$prefault)
    on.exit(annoy_close(handle), add = TRUE)
    if (!task$self_search) {
      search_handle(handle$pointer, rows, n_rows, task$k, task$search_k, index_out,
                    distance_out, task$block_size, FALSE, ranged = FALSE)
      return(TRUE)
    }
    # A self-search by vector: k + 1 neighbours of each row's own vector, then
    # the row's own item dropped, or the farthest answer when it is absent.
    starts <- seq(1L, n_rows, by = self_search_block)
    for (start in starts) {
      end <- min(start + self_search_block - 1L, n_rows)
      found <- search_handle(handle$pointer, row_range(rows, start, end), end - start + 1L,
                             task$k + 1L, task$search_k, NULL, NULL, task$block_size, FALSE,
                             ranged = FALSE)
      kept <- drop_own_item(found, first + start - 1L, task$k)
      index_out[start:end, ] <- kept$index
      if (!is.null(distance_out)) distance_out[start:end, ] <- kept$distance
    }
    TRUE
  }, error = function(e) conditionMessage(e))
}

# Drops from each row of a k + 1 neighbour search the entry naming the row
# itself (rows numbered from `first_row`), or its last entry when the row is
# not among them, keeping k neighbours in order.
drop_own_item <- function(found, first_row, k) {
  n <- nrow(found$index)
  own <- found$index == (first_row - 1L + seq_len(n))
  keep <- !own
  missing <- rowSums(own) == 0L
  keep[missing, k + 1L] <- FALSE
  pick <- function(m) matrix(t(m)[t(keep)], n, k, byrow = TRUE)
  list(index = pick(found$index), distance = pick(found$distance))
}
