# Searches spread over the workers of the future framework, when the caller
# asks for them (`parallel = TRUE`) and the user's plan has several. Only
# future's exported functions are used, and the plan is never changed. The
# parent cuts the rows into contiguous ranges, sends each range to a worker
# as a future and collects the outcomes. A worker opens the index file itself
# (checked to be the very file the parent's index object describes),
# attaches the big.matrix query and outputs from their descriptors and
# searches its range with the native row-range search, writing its results
# straight into the shared outputs, so no neighbour matrix travels back to
# the parent. A self-search reads nothing but the index file. A search the
# parent gives up (an interrupt) tells its workers' ranges to stop through
# files they check between blocks.

# Ranges per worker: one, since every range maps the index file anew and its
# pages fault in again, which costs more than an uneven finish saves.
ranges_per_worker <- 1L
# The fewest rows a range is cut into, so that small searches stay few futures.
min_range_rows <- 50L

# Whether this search goes to workers: they were asked for (`parallel` is
# TRUE) and the current future plan has more than one. Without the future
# package, or with a plan of one worker, the search runs in this process.
# Loading future here sets the plan that its options name, if any.
use_workers <- function(parallel) {
  workers <- parallel && requireNamespace("future", quietly = TRUE) && future::nbrOfWorkers() > 1
  if (workers) note_socket_delay()
  workers
}

# Notes shown once a session: the names of those shown.
notes_shown <- new.env(parent = emptyenv())

socket_delay_note <- paste(
  "torvinex: the sockets of this future plan hold back each future's last packet until the",
  "worker acknowledges the one before, about 40 ms a call; set",
  "options(socketOptions = \"no-delay\") before the plan starts its workers for calls of a",
  "few milliseconds (this note is shown once a session)")

# Tells the user, once a session, when the workers of the current plan talk
# over sockets that R made with its defaults: multisession and cluster
# plans, while option socketOptions lacks "no-delay". A socket does not say
# what it was made with, so the option as it is now stands for what it was
# when the plan started its workers. A message of class
# "torvinex_socket_note", which suppressMessages() silences.
note_socket_delay <- function() {
  if (isTRUE(notes_shown$socket_delay) || !inherits(future::plan(), "cluster") ||
      any(grepl("no-delay", getOption("socketOptions", ""), fixed = TRUE))) {
    return(invisible())
  }
  notes_shown$socket_delay <- TRUE
  message(structure(class = c("torvinex_socket_note", "message", "condition"),
                    list(message = paste0(socket_delay_note, "\n"), call = NULL)))
}

# The backends whose workers run on this machine by their definition:
# future's own multicore and multisession and the local ones of future.callr
# and future.mirai, named by the class of the strategy that plan() returns.
local_backends <- c("multicore", "multisession", "callr", "mirai_multisession")

# Whether the workers of the current plan reach this machine's shared memory
# and this session's temporary directory. The future package does not tell
# where the workers of other plans (cluster, job schedulers) run, so the user
# says it: setting option torvinex.scratch_dir, a directory every worker
# shares, marks them as possibly on other machines; without it they are
# taken to be on this one, and a worker that is not fails naming its host.
workers_are_local <- function() {
  inherits(future::plan(), local_backends) || is.null(getOption("torvinex.scratch_dir"))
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
                    "session's temporary directory: put it on a file system that every",
                    "worker shares (see option torvinex.scratch_dir)")

# Refuses a big.matrix that the workers cannot attach: an in-memory matrix
# that is not shared lives only in this process, and a shared-memory one only
# on this machine.
check_worker_big <- function(bm, arg, local) {
  if (is.null(bm) || !methods::is(bm, "big.matrix")) return(invisible(bm))
  if (!bigmemory::is.shared(bm)) {
    abort("`", arg, "` is an in-memory big.matrix that worker processes cannot reach; ",
          "use a shared or file-backed big.matrix, or call with parallel = FALSE")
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

# For annoy_knn() on workers: refuses big.matrix outputs the workers cannot
# reach before the build, and checks that the directory of the temporary
# index file can be reached by them.
check_knn_workers <- function(outputs, dir) {
  local <- workers_are_local()
  for (arg in names(outputs)) check_worker_big(outputs[[arg]], arg, local)
  if (!local && in_session_tempdir(dir)) {
    abort("the temporary index file is in this session's temporary directory, and ", remote_fix)
  }
  invisible(dir)
}

# Contiguous row ranges, `ranges_per_worker` per worker, as a two-column matrix of
# first and last rows.
worker_ranges <- function(n_query, n_workers) {
  n_workers <- if (is.finite(n_workers)) as.integer(n_workers) else 64L
  n_ranges <- max(1L, min(n_workers * ranges_per_worker, n_query %/% min_range_rows))
  bounds <- unique(as.integer(round(seq(0, n_query, length.out = n_ranges + 1L))))
  cbind(first = bounds[-length(bounds)] + 1L, last = bounds[-1L])
}

# A temporary file-backed output for the workers to write, in this session's
# temporary directory when they all run on this machine, else in the scratch
# directory. Returns the big.matrix and the files to remove afterwards.
temporary_output <- function(n_query, k, type, local) {
  dir <- if (local) tempdir() else scratch_dir()
  if (!local && in_session_tempdir(dir)) {
    abort("the results need a temporary file outside this session's temporary directory, and ",
          remote_fix)
  }
  scratch_matrix(n_query, k, type, dir)
}

# A new file-backed big.matrix of `n_rows` x `k` of `type` under a fresh name
# in the folder `dir`, its storage reserved (see reserve_output()): list(bm,
# files), the files to remove afterwards. On a disk without room for it, an
# error naming its file, with nothing left behind (its mapping collected).
scratch_matrix <- function(n_rows, k, type, dir) {
  name <- basename(tempfile("torvinex-out-"))
  files <- file.path(dir, paste0(name, c(".bin", ".desc")))
  bm <- bigmemory::filebacked.big.matrix(n_rows, k, type = type, backingpath = dir,
                                          backingfile = basename(files[1L]),
                                          descriptorfile = basename(files[2L]))
  here <- environment()
  tryCatch(reserve_output(bm, "scratch output"), error = function(e) {
    rm("bm", envir = here)
    gc(verbose = FALSE)
    unlink(files)
    stop(e)
  })
  list(bm = bm, files = files)
}

range_ended <- function(future) tryCatch(future::resolved(future), error = function(e) TRUE)

# Waits until a range's future has its result, taking interrupts only between
# polls. The polls come every millisecond at first, so that a short future
# (a search of a few rows) is collected as soon as it ends, and then less
# often, up to every 20 ms.
wait_for_range <- function(future) {
  pause <- 0.001
  while (!suspendInterrupts(range_ended(future))) {
    Sys.sleep(pause)
    pause <- min(2 * pause, 0.02)
  }
}

# What to do once a worker is lost. The plan is the user's: torvinex never
# sets it, and setting it again starts new workers.
restart_advice <- paste("torvinex leaves the future plan as it is: start new workers by setting",
                        "the plan again, for example with `current <- future::plan();",
                        "future::plan(current)`, before the next search on workers")

# Called as a search on workers ends: should some of its ranges still run (the
# parent was interrupted, or failed before collecting them), creates their
# stop files, which their workers check between blocks and remove, so that
# they stop instead of occupying the workers that the next search needs. The
# ranges' outcomes are collected for up to two seconds, which keeps the
# workers' connections in step for the next search; a range still running
# then stops at its next block, and a future sent to its worker meanwhile
# waits until it has. An interrupt that lands while a result is read leaves
# that worker's connection out of step, and the next future sent there
# fails: that is said in a warning.
stop_running_ranges <- function(stop_files, futures) {
  running <- vapply(futures, function(f) inherits(f, "Future") && !range_ended(f), logical(1))
  if (!any(running)) return(invisible())
  file.create(stop_files[running])
  deadline <- proc.time()[["elapsed"]] + 2
  while (!all(vapply(futures[running], range_ended, logical(1))) &&
         proc.time()[["elapsed"]] < deadline) {
    Sys.sleep(0.02)
  }
  ended <- running & vapply(futures, range_ended, logical(1))
  unlink(stop_files[ended])
  in_step <- tryCatch({
    for (future in futures[ended]) future::value(future)
    TRUE
  }, error = function(e) FALSE)
  if (!in_step) {
    warning("the interrupt upset the connection to a worker of the future plan, so the next ",
            "search on workers may fail; ", restart_advice, call. = FALSE)
  }
  invisible()
}

# Runs a checked search (see annoy_search()) on the workers of the current
# plan. Returns what annoy_search() returns.
search_workers <- function(record, search, verbose, prefault) {
  local <- workers_are_local()
  record$path <- normalizePath(record$path)
  verify_index(record)
  if (!local && in_session_tempdir(record$path)) {
    abort("the index file ", record$path, " is in this session's temporary directory, and ",
          remote_fix)
  }
  query <- search$query
  check_worker_big(query, "query", local)
  check_worker_big(search$index_out, "index_out", local)
  check_worker_big(search$distance_out, "distance_out", local)

  to_r <- is.null(search$index_out)
  if (to_r) {
    made <- list(temporary_output(search$n_query, search$k, "integer", local))
    on.exit(unlink(made[[1]]$files), add = TRUE)
    made[[2]] <- temporary_output(search$n_query, search$k, "double", local)
    on.exit(unlink(made[[2]]$files), add = TRUE)
    search$index_out <- made[[1]]$bm
    search$distance_out <- made[[2]]$bm
  }
  describe_or_null <- function(x) if (is.null(x)) NULL else bigmemory::describe(x)
  big_query <- methods::is(query, "big.matrix")
  shared <- search
  shared$query <- if (big_query) bigmemory::describe(query)
  shared$index_out <- describe_or_null(search$index_out)
  shared$distance_out <- describe_or_null(search$distance_out)
  shared$subset <- NULL
  shared$record <- record
  shared$prefault <- prefault
  shared$host <- Sys.info()[["nodename"]]
  stop_base <- file.path(if (local) tempdir() else scratch_dir(),
                         basename(tempfile("torvinex-stop-")))

  ranges <- worker_ranges(search$n_query, future::nbrOfWorkers())
  reporter <- progress_reporter("Searching on workers", search$n_query, verbose)
  futures <- vector("list", nrow(ranges))
  stop_files <- paste0(stop_base, "-", seq_len(nrow(ranges)))
  on.exit(stop_running_ranges(stop_files, futures), add = TRUE, after = FALSE)
  for (r in seq_len(nrow(ranges))) {
    task <- shared
    task$first <- ranges[r, "first"]
    task$last <- ranges[r, "last"]
    task$stop_file <- stop_files[r]
    # Query matrices and subsets travel in pieces: each future carries its rows.
    if (!is.null(query) && !big_query) task$rows <- query[task$first:task$last, , drop = FALSE]
    if (!is.null(search$subset)) task$subset <- search$subset[task$first:task$last]
    # Sending a future to a worker that died fails at once; the range is then
    # reported like one whose worker died while searching it.
    futures[[r]] <- tryCatch(
      future::future(search_range(task),
                     globals = list(task = task, search_range = search_range),
                     packages = "torvinex", seed = NULL),
      error = identity)
  }

  failures <- character()
  lost_worker <- FALSE
  done <- 0
  for (r in seq_len(nrow(ranges))) {
    outcome <- tryCatch({
      if (inherits(futures[[r]], "error")) stop(futures[[r]])
      wait_for_range(futures[[r]])
      future::value(futures[[r]])
    }, error = function(e) {
      lost_worker <<- lost_worker || inherits(e, "FutureError")
      paste0("the worker searching them stopped (", conditionMessage(e), ")")
    })
    span <- sprintf("rows %d-%d", ranges[r, "first"], ranges[r, "last"])
    if (!isTRUE(outcome)) {
      failures <- c(failures, paste0(span, ": ", outcome))
    } else if (!is.null(reporter)) {
      done <- done + ranges[r, "last"] - ranges[r, "first"] + 1
      reporter$update("rows", done)
    }
  }
  if (length(failures)) {
    abort(failures[1],
          if (length(failures) > 1) sprintf(" (and %d more ranges failed: %s)",
                                            length(failures) - 1L,
                                            paste(failures[-1], collapse = "; ")),
          if (lost_worker) paste0("; ", restart_advice))
  }
  if (!is.null(reporter)) reporter$finish()
  if (to_r) {
    return(list(index = search$index_out[, , drop = FALSE],
                distance = search$distance_out[, , drop = FALSE]))
  }
  invisible(list(index = search$index_out, distance = search$distance_out))
}

# The work of one future: searches rows `task$first`..`task$last` and writes
# them into the outputs at the same rows. Returns TRUE, or the error's message
# so that the parent can name the range that failed, with the worker's host
# when it is not the parent's (whose files and shared memory it may not
# reach). The range's stop file, should the parent have made one, is removed
# as it ends. What the search attached is collected before returning, so no
# mapping outlives the task.
search_range <- function(task) {
  on.exit(unlink(task$stop_file))
  outcome <- tryCatch(search_range_here(task), error = function(e) {
    host <- Sys.info()[["nodename"]]
    paste0(conditionMessage(e), if (host != task$host) paste0(" (on host ", host, ")"))
  })
  gc(verbose = FALSE)
  outcome
}

search_range_here <- function(task) {
  first <- task$first - 1L
  n_rows <- task$last - task$first + 1L
  task$index_out <- bigmemory::attach.big.matrix(task$index_out)
  if (!is.null(task$distance_out)) {
    task$distance_out <- bigmemory::attach.big.matrix(task$distance_out)
  }
  source_first <- first
  if (!is.null(task$rows)) {
    task$query <- task$rows
    source_first <- 0L
  } else if (!is.null(task$query)) {
    task$query <- bigmemory::attach.big.matrix(task$query)
  }
  if (!is.null(task$subset)) source_first <- 0L
  handle <- local_handle(task$record, task$prefault, graph = task$use_graph)
  if (task$use_graph) walks_search_graph("graph", handle$index, handle)
  # Between blocks, the range stops once the parent has given up the search.
  stop_check <- list(update = function(stage, done, of) {
    if (file.exists(task$stop_file)) stop("the search was stopped by its caller")
  })
  search_rows(handle$pointer, task, source_first, n_rows, first, stop_check)
  TRUE
}
