# An index in shards on the workers of a future plan: shards built on workers
# from the data's descriptor, and searched by workers that keep the shards
# they were given loaded between calls. Every worker gets its group of
# shards and each block of query rows once, searches and merges its shards
# and sends back k row numbers and distances per query row, which the caller
# merges. Only future's exported functions are used, and the plan stays the
# user's.

# Shards loaded on this process as a worker, by shard file: the fingerprint
# of the shard each handle loaded, and the handle.
worker_shards <- new.env(parent = emptyenv())

# A handle of shard `s` of `sharded` kept in this process between calls: the
# one loaded earlier when it is still loaded and of the shard the manifest
# lists now (its record is read again, and its file compared with the loaded
# one before each search), else one loaded now, in place of a handle of an
# earlier shard of that file.
cached_shard_handle <- function(sharded, s) {
  shard <- sharded$shards[s, ]
  shard_record(sharded, s)
  cached <- worker_shards[[shard$file]]
  if (!is.null(cached)) {
    if (identical(cached$fingerprint, shard$fingerprint) && annoy_is_loaded(cached$handle)) {
      return(cached$handle)
    }
    annoy_close(cached$handle)
  }
  handle <- shard_handle(sharded, s)
  assign(shard$file, list(manifest = sharded$path, fingerprint = shard$fingerprint,
                          handle = handle), envir = worker_shards)
  handle
}

# Closes the shards this worker keeps that it no longer needs: those of the
# index at `manifest` outside the group it was given now (a worker keeps
# only its own share of an index), and those whose file is gone (the index
# was deleted, as annoy_knn() deletes its own).
drop_other_shards <- function(manifest, files) {
  for (file in ls(worker_shards)) {
    cached <- worker_shards[[file]]
    if ((identical(cached$manifest, manifest) && !file %in% files) || !file.exists(file)) {
      annoy_close(cached$handle)
      rm(list = file, envir = worker_shards)
    }
  }
}

# Groups of shards, one per worker: contiguous runs of about equal rows.
shard_groups <- function(sharded, n_workers) {
  n_groups <- min(sharded$n_shards, if (is.finite(n_workers)) n_workers else sharded$n_shards)
  ends <- cumsum(sharded$shards$n_ref) / sharded$n_ref
  split(seq_len(sharded$n_shards), pmin(n_groups, floor(ends * n_groups - 1e-9) + 1))
}

# The index in shards restricted to the shards `which` (their rows keep
# their global numbers).
some_shards <- function(sharded, which) with_shards(sharded, sharded$shards[which, , drop = FALSE])

# The work of one future that closes a worker's shards of an index.
forget_shards_task <- function(task) drop_other_shards(task$manifest, character())

# Has the workers of the plan close the shards they keep of the index at
# `manifest`, once it is deleted: idle workers take one future each. A
# worker that misses it closes them at its next search in shards.
forget_shards_on_workers <- function(manifest) {
  tasks <- lapply(seq_len(future::nbrOfWorkers()), function(i) {
    list(fun = forget_shards_task, task = list(manifest = manifest))
  })
  tryCatch(run_on_workers(tasks, rep("closing shards", length(tasks))), error = function(e) NULL)
  invisible(NULL)
}

# The work of one future: the running k nearest of the task's query rows
# over its shards, or the error's message (with the worker's host when it is
# not the caller's). The worker keeps its shards loaded for the next task,
# unless the task says not to (`keep_loaded` FALSE, within a memory budget):
# it then loads one shard at a time, as the caller would, and gives back its
# memory when done.
search_shard_group <- function(task) {
  worker_outcome(task, function() {
    sharded <- task$sharded
    drop_other_shards(sharded$path, if (task$keep_loaded) sharded$shards$file else character())
    if (!task$keep_loaded) {
      hold_heap_budget()
      on.exit(release_heap(), add = TRUE)
    }
    handles <- if (task$keep_loaded) lapply(seq_len(sharded$n_shards), function(s) {
      with_shard_named(sharded, s, cached_shard_handle(sharded, s))
    })
    search_block <- function(handle, s, rows, into) {
      query <- task$query[rows, , drop = FALSE]
      k <- min(task$k, sharded$shards$n_ref[s])
      if (task$data_rows) {
        return(search_data_rows(handle, query, NULL, k, task$search_k, task$method, task$ef,
                                task$block_size, task$n_threads, into, rows))
      }
      annoy_search(handle, query, k = k, search_k = task$search_k, block_size = task$block_size,
                   n_threads = task$n_threads, method = task$method, ef = task$ef)
    }
    visit_shards(sharded, handles, nrow(task$query), task$k,
                 list(index_out = NULL, distance_out = NULL), search_block)
  })
}

# The shards a group holds, as errors name them.
group_label <- function(sharded, group) {
  paste(vapply(group, function(s) shard_label(sharded, s), character(1)), collapse = ", ")
}

# Evaluates `tasks` (each a list with the future's `task` and the `fun` it
# runs) as futures on the plan's workers and returns their values; a task
# whose future fails, or that returns an error message, stops the call with
# an error naming `labels[i]`, after every future has ended. `sent(i)` and
# `done(i)`, when given, are called as task i goes to a worker (which waits
# for a free one) and as its value comes back without an error.
run_on_workers <- function(tasks, labels, sent = NULL, done = NULL) {
  futures <- lapply(seq_along(tasks), function(i) {
    task <- tasks[[i]]$task
    fun <- tasks[[i]]$fun
    f <- tryCatch(future::future(fun(task), globals = list(task = task, fun = fun),
                                 packages = "torvinex", seed = NULL),
                  error = identity)
    if (!is.null(sent)) sent(i)
    f
  })
  lost_worker <- FALSE
  values <- lapply(seq_along(futures), function(i) {
    f <- futures[[i]]
    value <- tryCatch({
      if (inherits(f, "error")) stop(f)
      wait_for_range(f)
      future::value(f)
    }, error = function(e) {
      lost_worker <<- lost_worker || inherits(e, "FutureError")
      paste0("the worker stopped (", conditionMessage(e), ")")
    })
    if (!is.null(done) && !is.character(value)) done(i)
    value
  })
  failed <- which(vapply(values, is.character, logical(1)))
  if (length(failed)) {
    message <- values[[failed[1]]]
    if (!startsWith(message, labels[failed[1]])) message <- paste0(labels[failed[1]], ": ", message)
    abort(message,
          if (length(failed) > 1) sprintf(" (and %d more failed)", length(failed) - 1L),
          "; no results were returned", if (lost_worker) paste0("; ", restart_advice))
  }
  values
}

# Searches query rows in the shards on the workers of the plan (see
# annoy_search()); returns what annoy_search() returns. With `self_rows`,
# the global row numbers of the query rows (rows of the index itself), each
# row's `k` nearest leave the row itself out: k + 1 are searched and the row
# dropped (the farthest when the row is not among them, as with duplicates
# that come first); the query rows are then those rows of `query`, read a
# block at a time, or given by `query` when it is a function of row numbers
# (see data_row_reader()), `block_rows` at a time. With `keep_loaded` FALSE
# (a search within a memory budget), the workers load one shard at a time
# and give it back (see search_shard_group()), and so does this process each
# block's memory.
search_shards_on_workers <- function(sharded, query, k, search_k, outputs, block_size, verbose,
                                     n_threads, method, ef, self_rows = NULL,
                                     keep_loaded = TRUE, block_rows = shard_block_rows) {
  n_query <- if (is.null(self_rows)) nrow(query) else length(self_rows)
  read_rows <- if (is.function(query)) query else data_row_reader(query)
  local <- workers_are_local()
  if (!local && in_session_tempdir(sharded$path)) {
    abort("the index ", sharded$path, " is in this session's temporary directory, and ",
          remote_fix)
  }
  groups <- shard_groups(sharded, future::nbrOfWorkers())
  labels <- vapply(groups, group_label, character(1), sharded = sharded)
  larger_nearer <- larger_is_nearer(sharded$metric)
  store <- running_store(n_query, k, outputs$index_out, outputs$distance_out)
  on.exit(store$cleanup(), add = TRUE)
  reporter <- progress_reporter("Searching shards on workers", n_query, verbose)
  wanted <- k + !is.null(self_rows)
  for (first in seq(1L, n_query, by = block_rows)) {
    rows <- first:min(first + block_rows - 1L, n_query)
    block <- read_rows(if (is.null(self_rows)) rows else self_rows[rows])
    tasks <- lapply(groups, function(group) {
      list(fun = search_shard_group,
           task = list(sharded = some_shards(sharded, group), query = block, k = wanted,
                       search_k = search_k, block_size = block_size,
                       n_threads = if (is.null(n_threads)) 1L else n_threads, method = method,
                       ef = ef, data_rows = !is.null(self_rows), keep_loaded = keep_loaded,
                       host = Sys.info()[["nodename"]]))
    })
    found <- run_on_workers(tasks, labels)
    merged <- Reduce(function(a, b) merge_neighbours(a, b, wanted, larger_nearer), found)
    if (!is.null(self_rows)) merged <- drop_self(merged, self_rows[rows])
    store$write(rows, merged)
    # Within a budget, the block's values and the workers' lists go back
    # before the next block is read.
    if (!keep_loaded) release_heap()
    if (!is.null(reporter)) reporter$update("rows", max(rows))
  }
  if (!is.null(reporter)) reporter$finish()
  result <- store$result()
  if (is.null(result)) {
    return(invisible(list(index = outputs$index_out, distance = outputs$distance_out)))
  }
  result
}

# Neighbours `found` (k + 1 a row) of rows `self` without the row itself, or
# without the farthest where the row is not among them.
drop_self <- function(found, self) {
  n <- nrow(found$index)
  k <- ncol(found$index) - 1L
  own <- found$index == self
  own[is.na(own)] <- FALSE
  drop <- ifelse(rowSums(own) > 0, max.col(own, ties.method = "first"), k + 1L)
  keep <- matrix(TRUE, n, k + 1L)
  keep[cbind(seq_len(n), drop)] <- FALSE
  picked <- which(t(keep))
  list(index = matrix(t(found$index)[picked], n, k, byrow = TRUE),
       distance = matrix(t(found$distance)[picked], n, k, byrow = TRUE))
}

# The work of one future of a build: attaches the rows from their
# descriptor and builds (or keeps, when verified) one shard. What it attached
# is collected before it returns, so no mapping outlives the task, and the
# memory the build freed goes back at once (see hold_heap_budget()), so that
# a worker's next shard does not build on top of this one's.
build_shard_task <- function(task) {
  hold_heap_budget()
  outcome <- worker_outcome(task, function() {
    build_shard(bigmemory::attach.big.matrix(task$descriptor), task$dir, task$s, task$first,
                task$last, task$plan, task$settings)
  })
  release_heap()
  outcome
}

# The value of `work()` on a worker, or its error's message, with the
# worker's host when it is not the caller's.
worker_outcome <- function(task, work) {
  tryCatch(work(), error = function(e) {
    host <- Sys.info()[["nodename"]]
    paste0(conditionMessage(e), if (host != task$host) paste0(" (on host ", host, ")"))
  })
}

# Refuses, before anything is written, a build on workers that they cannot
# do: rows that are not a big.matrix the workers can attach, or a manifest
# at `path` in this session's temporary directory for workers that may run
# on other machines.
check_build_workers <- function(x, path) {
  local <- workers_are_local()
  if (!methods::is(x, "big.matrix")) {
    abort("`x` must be a shared or file-backed big.matrix (or its descriptor) for a build on ",
          "workers, which attach it from its descriptor; or build with parallel = FALSE")
  }
  check_worker_big(x, "x", local)
  if (!local && in_session_tempdir(path)) {
    abort("the index ", path, " is in this session's temporary directory, and ", remote_fix)
  }
  invisible(x)
}

# Builds the shards of `plan` on the plan's workers, one future per shard,
# from the descriptor of the big.matrix `x`; returns their index objects.
build_shards_on_workers <- function(x, dir, first_rows, last_rows, plan, settings) {
  settings$n_threads <- if (is.null(settings$n_threads)) 1L else settings$n_threads
  # Workers report nothing; this process says as each shard goes to a worker
  # and as it comes back.
  verbose <- settings$verbose
  settings$verbose <- FALSE
  tasks <- lapply(seq_along(first_rows), function(s) {
    list(fun = build_shard_task,
         task = list(descriptor = bigmemory::describe(x), dir = dir, s = s,
                     first = first_rows[s], last = last_rows[s], plan = plan,
                     settings = settings, host = Sys.info()[["nodename"]]))
  })
  labels <- sprintf("shard %d (rows %d-%d, file %s)", seq_along(first_rows), first_rows,
                    last_rows, shard_file(dir, seq_along(first_rows)))
  if (!verbose) return(run_on_workers(tasks, labels))
  started <- elapsed_seconds()
  steps <- sprintf("Building shard %d of %d on a worker", seq_along(first_rows),
                   length(first_rows))
  run_on_workers(tasks, labels,
                 sent = function(s) {
                   signal_progress(sprintf("%s: rows %s-%s sent\n", steps[s],
                                           format_count(first_rows[s]),
                                           format_count(last_rows[s])))
                 },
                 done = function(s) {
                   signal_progress(sprintf("%s: done (%s since the build began)\n", steps[s],
                                           format_seconds(elapsed_seconds() - started)))
                 })
}
