# Builds of an index in shards: the rows cut into contiguous ranges, each
# built as an ordinary index in a build folder beside the manifest, one shard
# at a time, and the manifest written last. A build folder keeps a plan of
# what it builds, so that a build that failed or was interrupted is resumed by
# the same call: the shards it finished that verify and were built from the
# very rows given now (by a checksum of all their values) are kept, the rest
# built; a folder of another plan is removed, never mixed in.

plan_fields <- c("metric", "n_ref", "n_dim", "n_trees", "seed", "graph", "first_rows")

# The number of bytes in `max_memory`: a number of bytes, or a string such as
# "512MB" or "2 GB" (units of 1024). A job given a budget has the allocator
# give freed memory back at once from then on (see release_heap()), so that
# what one shard's build freed is not resident through the next.
check_max_memory <- function(max_memory) {
  units <- c(B = 0, KB = 1, MB = 2, GB = 3, TB = 4)
  bytes <- if (is.numeric(max_memory) && length(max_memory) == 1L) max_memory else {
    text <- if (is.character(max_memory) && length(max_memory) == 1L) toupper(max_memory) else ""
    parts <- regmatches(text, regexec("^\\s*([0-9.]+)\\s*([KMGT]?B)?\\s*$", text))[[1]]
    if (length(parts)) as.numeric(parts[2]) * 1024^units[[if (nzchar(parts[3])) parts[3] else "B"]]
    else NA
  }
  if (!isTRUE(is.finite(bytes) && bytes >= 1024^2)) {
    abort("`max_memory` must be a number of bytes or a string such as \"2GB\", at least 1MB")
  }
  hold_heap_budget()
  bytes
}

# Bytes of memory a build and a search hold per row of a shard: the row's
# node and its share of the trees' split nodes (a leaf holds about n_dim + 2
# items, so a tree has about 2 / (n_dim + 2) split nodes per row), and the
# larger of what the two phases of a build hold besides: the row's values as
# read while the trees are built (`row_bytes`, and about 96 bytes a row of
# the build's own; they are given back before the search graph is built),
# and what the search graph's build holds (its k-NN graph, candidate and
# pruned lists and the graph file's pages, 400 bytes a row). Fitted to the
# peak resident memory of builds of 600,000 rows of 32 and 96 dimensions
# (527 and 1,296 bytes a row; the trees' phase is the peak of both) and of
# the shards of 1,430,000 x 32 rows of a kNN across shards (575). An
# estimate: Annoy chooses the trees' shape.
bytes_per_row <- function(n_dim, n_trees, graph, row_bytes = 8 * n_dim) {
  node <- 16 + 4 * n_dim
  node * (1 + 2 * max(n_trees, 1) / (n_dim + 2)) + max(row_bytes + 96, if (graph) 400 else 0)
}

# Bytes each thread of a job holds whatever its rows: the block of rows it
# reads at a time (4 MB), the pages it maps before it gives them back (2 MB)
# and the refinement's memos of the pairs its join tasks measured (1 MB).
thread_bytes <- 7 * 1024^2

# The threads of a job in this process within `budget` bytes: `n_threads`
# (NULL: the default) as it is, or lowered so that what the threads hold
# whatever their rows takes at most a quarter of the budget. The results are
# the same for every count.
budget_threads <- function(n_threads, budget) {
  fitting <- max(1L, as.integer((budget / 4) %/% thread_bytes))
  if (check_n_threads(n_threads) <= fitting) n_threads else fitting
}

# Bytes of one row of `x` as a shard build reads it: the big.matrix's own
# elements, or doubles.
row_bytes_of <- function(x) {
  size <- if (methods::is(x, "big.matrix")) {
    c(char = 1, short = 2, raw = 1, integer = 4, float = 4, double = 8)[[bigmemory::typeof(x)]]
  } else {
    8
  }
  size * ncol(x)
}

# A kNN across shards within a budget of `budget` bytes (see knn_in_shards()):
# its shards are built one after another, then its searches visit them one
# after another in blocks of rows, then the neighbours come back as R
# matrices unless outputs were given. Its blocks take this share of the
# budget, and the shards are sized to the rest.
knn_block_share <- 1 / 4

# Bytes a row of a block of the kNN pass holds: the pages of its values (a
# read maps pages of each column read) and their doubles, and its neighbours
# in its own shard and as a search found them (`k` row numbers and distances,
# 12 bytes each, read, found and merged).
knn_block_row_bytes <- function(n_dim, row_bytes, k) row_bytes + 8 * n_dim + 36 * k

# Rows of a block of the kNN pass within `budget`: at most
# shard_knn_block_rows, at least 256.
knn_block_rows <- function(budget, n_dim, row_bytes, k) {
  fitting <- floor(budget * knn_block_share / knn_block_row_bytes(n_dim, row_bytes, k))
  as.integer(max(256, min(shard_knn_block_rows, fitting)))
}

# Rows of a block of the kNN pass on `n_workers` workers within `budget`:
# the caller holds the block's values and a copy for each worker, each
# worker's `k + 1` neighbours a row, their merge and the row itself dropped
# (about 70 bytes a neighbour, measured at 16 dimensions); at most
# shard_block_rows, at least 256.
knn_worker_block_rows <- function(budget, n_dim, k, n_workers) {
  per_row <- 8 * n_dim * (1 + n_workers) + 70 * (k + 1) * (1 + n_workers)
  fitting <- floor(budget * knn_block_share / per_row)
  as.integer(max(256, min(shard_block_rows, fitting)))
}

# Bytes of the neighbours of `n_rows` rows and `k` columns returned as R
# matrices (integer row numbers and double distances).
knn_result_bytes <- function(n_rows, k) 12 * n_rows * k

# The budget left to each shard's build in a kNN of `n_rows` x `k` neighbours
# within `budget` bytes, or an error when the neighbours returned as R
# matrices (`in_memory`) would not leave room for the blocks and a shard.
knn_build_budget <- function(budget, n_rows, k, in_memory) {
  room <- budget * (1 - knn_block_share)
  result <- if (in_memory) knn_result_bytes(n_rows, k) else 0
  if (result > room) {
    abort("`max_memory` (", format_bytes(budget), ") cannot hold the ", format_bytes(result),
          " of neighbours returned in memory with room to search: give `index_out` and ",
          "`distance_out` (file-backed big.matrix objects) or at least ",
          format_bytes(ceiling(result / (1 - knn_block_share))))
  }
  room
}

# First rows of `n_shards` contiguous ranges of `n_ref` rows, as even as can be.
shard_first_rows <- function(n_ref, n_shards) {
  as.integer(round(seq(0, n_ref, length.out = n_shards + 1L))[seq_len(n_shards)] + 1)
}

# Whether `x` is an in-memory big.matrix that is not shared, which bigmemory
# can neither view in part nor describe to another process.
is_unshared_big <- function(x) methods::is(x, "big.matrix") && !bigmemory::is.shared(x)

# Rows `first`..`last` of the reference rows `x` as a build reads them: a
# row-range view of a file-backed or shared big.matrix (nothing copied); a
# copy of them in an in-memory big.matrix of the same type for one that is
# not shared (see is_unshared_big()); else the rows themselves.
shard_rows <- function(x, first, last) {
  if (methods::is(x, "big.matrix")) {
    if (is_unshared_big(x)) {
      return(bigmemory::deepcopy(x, rows = first:last, type = bigmemory::typeof(x),
                                 shared = FALSE))
    }
    return(bigmemory::sub.big.matrix(x, firstRow = first, lastRow = last))
  }
  rows <- x[first:last, , drop = FALSE]
  storage.mode(rows) <- "double"
  rows
}

# Rows a checksum of a shard's rows reads between the pages given back.
checksum_block_rows <- 262144L

# The checksum of rows `first`..`last` of `x` as a build reads them (in
# single precision): every value of every row, so that a shard built from
# them is told from one built from other data. Read a block of rows at a
# time, the pages read given back after each.
rows_checksum <- function(x, first, last) {
  source <- row_source(x)
  dense <- if (is.null(source)) x
  checksum <- ""
  for (start in seq(first, last, by = checksum_block_rows)) {
    n <- min(checksum_block_rows, last - start + 1L)
    checksum <- native_call(cpp_rows_checksum(source, dense, start - 1, n, checksum))
    release_pages(x)
  }
  checksum
}

# The file beside a finished shard `file` holding the checksum of the rows it
# was built from (see rows_checksum()).
rows_checksum_file <- function(file) sub("[.]ann$", ".rows", file)

# Refuses, before any shard is built, a build whose shards yet to be built in
# the build folder `dir` cannot fit on its disk: each shard's file estimated
# as the build of an index in one file estimates its own (see
# check_build_size() in the build's routines).
check_shards_fit <- function(dir, plan, first_rows, last_rows) {
  todo <- !file.exists(shard_file(dir, seq_along(first_rows)))
  needed <- sum(vapply(which(todo), function(s) {
    native_call(cpp_estimated_index_bytes(metric_code(plan$metric), plan$n_dim,
                                          last_rows[s] - first_rows[s] + 1, plan$n_trees))
  }, numeric(1)))
  available <- native_call(cpp_free_disk_bytes(dir))
  if (available >= 0 && needed > available) {
    abort("Not enough disk space for the index in shards: its ", sum(todo), " shards to build ",
          "need about ", format_bytes(needed), " and ", dir, " has ", format_bytes(available),
          " free")
  }
  invisible(dir)
}

# Removes the build folder `dir` of the index at `path` when it holds no
# shard, and the shard folder when nothing else is left in it.
drop_empty_build <- function(dir, path) {
  if (length(list.files(dir, pattern = "^shard-.*[.]ann$"))) return(invisible(FALSE))
  unlink(dir, recursive = TRUE)
  if (!length(list.files(shards_dir(path), all.files = TRUE, no.. = TRUE))) {
    unlink(shards_dir(path), recursive = TRUE)
  }
  invisible(TRUE)
}

plan_path <- function(dir) file.path(dir, "plan.dcf")

plan_text <- function(plan) {
  values <- vapply(plan[plan_fields], function(v) {
    paste(format(v, scientific = FALSE, trim = TRUE), collapse = ",")
  }, character(1))
  paste0(names(values), ": ", values, "\n", collapse = "")
}

# The plan of the build folder `dir`, or NULL when it has none that reads.
read_plan <- function(dir) {
  fields <- tryCatch(read.dcf(plan_path(dir)), error = function(e) NULL,
                     warning = function(w) NULL)
  if (is.null(fields) || nrow(fields) != 1L || !all(plan_fields %in% colnames(fields))) return(NULL)
  as.list(fields[1L, plan_fields])
}

# Whether the folder's `found` plan builds what `plan` asks for (its seed, when
# `plan` has none, taken as asked for).
same_plan <- function(found, plan) {
  if (is.na(plan$seed)) plan$seed <- as.integer(found$seed)
  identical(paste0(plan_fields, ": ", unlist(found[plan_fields]), "\n", collapse = ""),
            plan_text(plan))
}

# The build folder for `plan` under the shard folder of `path`: an unfinished
# one of the same plan (resumed), else a new one. Unfinished folders of other
# plans are removed; the folder of the index now at `path` is kept.
build_folder <- function(path, plan, keep) {
  root <- shards_dir(path)
  if (!dir.exists(root) && !dir.create(root)) abort("the shard folder ", root, " cannot be made")
  folders <- setdiff(list.dirs(root, full.names = FALSE, recursive = FALSE), keep)
  for (name in folders) {
    found <- read_plan(file.path(root, name))
    if (!is.null(found) && same_plan(found, plan)) {
      return(list(dir = file.path(root, name), seed = as.integer(found$seed)))
    }
    unlink(file.path(root, name), recursive = TRUE)
  }
  name <- basename(tempfile(format(Sys.time(), "build-%Y%m%d%H%M%S-")))
  dir <- file.path(root, name)
  dir.create(dir)
  if (is.na(plan$seed)) plan$seed <- sample.int(.Machine$integer.max, 1L)
  native_call(cpp_write_new_file(plan_path(dir), plan_text(plan)))
  list(dir = dir, seed = plan$seed)
}

# The shard at `file` when an earlier run of the build finished it from rows
# of the checksum `checksum` (see rows_checksum()) and it verifies as an
# index of `n_ref` rows of the plan, else NULL (and whatever is there
# removed).
finished_shard <- function(file, plan, n_ref, checksum) {
  if (!file.exists(file)) return(NULL)
  built_from <- tryCatch(readLines(rows_checksum_file(file), n = 1L, warn = FALSE),
                         error = function(e) NULL, warning = function(w) NULL)
  index <- if (identical(built_from, checksum)) {
    tryCatch(annoy_verify(annoy_index(file)), error = function(e) NULL)
  }
  if (!is.null(index) && index$n_ref == n_ref && identical(index$metric, plan$metric) &&
      index$n_trees == plan$n_trees && identical(index$seed, as.integer(plan$seed))) {
    return(index)
  }
  unlink(rows_checksum_file(file))
  annoy_delete(file)
  NULL
}

# The shard's file in a build folder.
shard_file <- function(dir, s) file.path(dir, sprintf("shard-%05d.ann", s))

# Builds (or keeps, when finished earlier from the same rows) shard `s` over
# rows `first`..`last` of `x`; returns its index object. A failure names the
# shard. With `lists` (see own_lists_store()), its search graph's refined
# k-NN lists go to rows `first`..`last` of those outputs, and the graph's
# forest search takes their `search_k`; a shard finished earlier gave none,
# so it is built again, and is not kept for later.
build_shard <- function(x, dir, s, first, last, plan, settings, lists = NULL) {
  file <- shard_file(dir, s)
  label <- sprintf("shard %d (rows %d-%d, file %s)", s, first, last, file)
  step <- sprintf("Building shard %d of %d", s, length(plan$first_rows))
  local_progress_label("build", step)
  checksum <- if (is.null(lists)) rows_checksum(x, first, last)
  kept <- if (is.null(lists)) finished_shard(file, plan, last - first + 1L, checksum)
  if (!is.null(kept)) {
    if (settings$verbose) signal_progress(paste0(step, ": kept, as an earlier call built it\n"))
    return(kept)
  }
  unlink(rows_checksum_file(file))
  graph_options <- check_search_graph_options()
  graph_lists <- NULL
  if (!is.null(lists)) {
    graph_options$search_k <- lists$search_k
    graph_lists <- list(index_out = lists$index_out, distance_out = lists$distance_out,
                        first_row = first - 1)
  }
  rows <- shard_rows(x, first, last)
  # A copy of the rows lives outside R's heap, whose collections do not see
  # it fill memory: it goes before the next shard's.
  if (is_unshared_big(x)) on.exit({
    rm(rows)
    gc(verbose = FALSE)
  }, add = TRUE)
  built <- tryCatch(
    build_index(rows, file, plan$metric, plan$n_trees, plan$graph,
                plan$seed, settings$block_size, settings$n_threads, settings$verbose,
                graph_options, graph_lists),
    error = function(e) {
      abort(label, " failed to build: ", conditionMessage(e), "; the shards built so far are ",
            "kept, and the same call resumes the build")
    })
  if (!is.null(checksum)) {
    native_call(cpp_write_new_file(rows_checksum_file(file), paste0(checksum, "\n")))
  }
  built
}

# The manifest entry of a shard built at `index`, starting at row `first`
# (which its record keeps too).
shard_entry <- function(index, first) {
  index <- record_shard_rows(index, first)
  data.frame(file = index$path, first_row = first, n_ref = index$n_ref,
             file_size = index$file_size, fingerprint = index$fingerprint,
             checksum = index$checksum, stringsAsFactors = FALSE)
}

# The build of annoy_build(x, path, shards = , max_memory = ): see there.
# With `own_lists` (see own_lists_store()), the shards built here, one after
# another, write each row's neighbours in its own shard there, where the
# shard's graph gives as many (see shard_gives_lists()).
build_shards <- function(x, path, metric, n_trees, seed, block_size, verbose, n_threads, graph,
                         shards, max_memory, parallel = FALSE, own_lists = NULL) {
  if (missing(path)) abort("`path` is missing: give the file to write the manifest to")
  check_metric(metric)
  if (!is.null(graph)) check_flag(graph, "graph")
  if (isTRUE(graph) && !has_search_graph_metric(metric)) abort(no_dot_search_graph)
  if (!is.null(n_trees)) n_trees <- check_count_or_default(n_trees, "n_trees")
  seed <- check_seed(seed)
  check_block_size(block_size)
  check_flag(verbose, "verbose")
  check_flag(parallel, "parallel")
  if (!is.null(shards)) shards <- check_count(shards, "shards")
  if (!is.null(max_memory)) {
    max_memory <- check_max_memory(max_memory)
    if (!parallel) n_threads <- budget_threads(n_threads, max_memory)
  }
  path <- check_output_path(path)
  check_not_companion(path)
  given <- x
  x <- as_rows(x, "x")
  check_not_input_file(path, given, x)
  n_ref <- nrow(x)
  if (is.null(graph)) graph <- has_search_graph_metric(metric)
  if (is.null(n_trees)) n_trees <- default_n_trees(graph = graph)
  budget <- is.null(shards)
  if (budget) {
    shards <- max(1L, as.integer(ceiling(n_ref * bytes_per_row(ncol(x), n_trees, graph,
                                                           row_bytes_of(x)) /
                                           max_memory)))
  }
  if (shards > n_ref %/% 2L) {
    abort("`shards` must leave at least two rows in every shard: at most ", n_ref %/% 2L,
          " for ", n_ref, " rows (it is ", shards, ")")
  }
  if (verbose) {
    signal_progress(sprintf("Shards: %s rows in %d of about %s rows%s\n", format_count(n_ref),
                            shards, format_count(n_ref / shards),
                            if (budget) sprintf(", the fewest whose builds fit max_memory (%s)",
                                                format_bytes(max_memory)) else ""))
  }
  on_workers <- parallel && use_workers(TRUE)
  if (on_workers) check_build_workers(x, path)
  first_rows <- shard_first_rows(n_ref, shards)
  last_rows <- c(first_rows[-1L] - 1L, n_ref)
  plan <- list(metric = metric, n_ref = n_ref, n_dim = ncol(x), n_trees = n_trees,
               seed = if (is.null(seed)) NA_integer_ else seed, graph = graph,
               first_rows = first_rows)

  local_index_lock(path, exclusive = TRUE)
  settle_builds(path)
  current <- if (is_manifest_file(path)) tryCatch(read_manifest(path), error = function(e) NULL)
  folder <- build_folder(path, plan, keep = if (!is.null(current)) current$build)
  plan$seed <- folder$seed
  # A folder with no shard in it holds nothing to resume.
  tryCatch(check_shards_fit(folder$dir, plan, first_rows, last_rows), error = function(e) {
    drop_empty_build(folder$dir, path)
    stop(e)
  })
  settings <- list(block_size = block_size, verbose = verbose, n_threads = n_threads)
  built <- if (on_workers) {
    build_shards_on_workers(x, folder$dir, first_rows, last_rows, plan, settings)
  } else {
    lapply(seq_len(shards), function(s) {
      size <- last_rows[s] - first_rows[s] + 1L
      lists <- if (!is.null(own_lists) && shard_gives_lists(ncol(own_lists$index_out), size)) {
        own_lists
      }
      build_shard(x, folder$dir, s, first_rows[s], last_rows[s], plan, settings, lists)
    })
  }
  entries <- Map(shard_entry, built, first_rows)
  sharded <- new_sharded_index(path, metric, ncol(x), n_trees, plan$seed, graph,
                               basename(folder$dir), format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
                               as.character(utils::packageVersion("torvinex")),
                               do.call(rbind, entries))
  write_manifest(sharded)
  # What the path held before: the shards of an earlier build, or the record
  # and graph of an index in one file.
  unlink(c(record_path(path), search_graph_path(path)))
  if (!is.null(current)) unlink(file.path(shards_dir(path), current$build), recursive = TRUE)
  invisible(read_manifest(path))
}

#' Add rows to an index in shards
#'
#' Builds the rows of `x` as a new shard of an index in shards (see the
#' `shards` argument of [annoy_build()]) and adds it to the index's manifest,
#' which is replaced whole, so a failed or interrupted call leaves the index
#' as it was. The rows are numbered on from the index's last row; the shards
#' already there are not touched, and searches and [annoy_index()] see the
#' new rows once the call returns. The shard has the index's metric, trees,
#' seed and search graph setting.
#'
#' @param index An index in shards (from [annoy_build()] with `shards` or
#'   `max_memory`, or [annoy_index()]) or the path of its manifest.
#' @param x The new rows, in any form [annoy_build()] takes, with the
#'   index's dimension and at least two rows.
#' @param ... Not used: the arguments after `x` are given by name (the shard
#'   takes the index's trees, seed and metric, never a call's).
#' @inheritParams annoy_build
#' @return The index in shards with the new shard, invisibly.
#' @seealso [annoy_build()]
#' @examples
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(matrix(rnorm(400), 40), path, shards = 2, seed = 1)
#' index <- annoy_add_rows(index, matrix(rnorm(100), 10))
#' index$n_ref
#' annoy_delete(index)
#' @export
annoy_add_rows <- function(index, x, ..., block_size = NULL, n_threads = NULL, verbose = FALSE) {
  take_old_arguments("annoy_add_rows")
  if (!is_sharded(index)) {
    abort("`index` must be an index in shards (built with annoy_build(..., shards = )) or the ",
          "path of its manifest; an index in one file takes new rows by a rebuild")
  }
  sharded <- as_sharded(index)
  check_block_size(block_size)
  check_flag(verbose, "verbose")
  x <- as_reference(x)
  if (ncol(x) != sharded$n_dim) {
    abort("`x` must have ", sharded$n_dim, " columns, the dimension of the index (it has ",
          ncol(x), ")")
  }
  if (nrow(x) < 2L) abort("`x` must have at least two rows to make a shard (it has ", nrow(x), ")")
  path <- sharded$path
  local_index_lock(path, exclusive = TRUE)
  settle_shards(path)
  sharded <- read_manifest(path)
  s <- sharded$n_shards + 1L
  file <- shard_file(file.path(shards_dir(path), sharded$build), s)
  # A shard file that is not in the manifest (left by a call that failed) goes.
  annoy_delete(file)
  # A failure once the new manifest is in place (its directory's sync, say)
  # leaves the shard it lists.
  on.exit(if (!manifest_lists(path, file)) annoy_delete(file), add = TRUE, after = FALSE)
  first <- sharded$n_ref + 1L
  shard <- tryCatch(
    annoy_build(x, file, metric = sharded$metric, n_trees = sharded$n_trees, seed = sharded$seed,
                block_size = block_size, verbose = verbose, n_threads = n_threads,
                graph = sharded$graph),
    error = function(e) abort(sprintf("the new shard %d (rows %d-%d, file %s) failed to build: ",
                                      s, first, first + nrow(x) - 1L, file), conditionMessage(e)))
  sharded <- with_shards(sharded, rbind(sharded$shards, shard_entry(shard, first)))
  write_manifest(sharded)
  invisible(read_manifest(path))
}

# Whether the manifest at `path` lists the shard `file`, or cannot be read
# to tell: a shard is removed only when the manifest published does not name it.
manifest_lists <- function(path, file) {
  listed <- tryCatch(read_manifest(path)$shards$file, error = function(e) NULL)
  is.null(listed) || normalizePath(file, mustWork = FALSE) %in%
    normalizePath(listed, mustWork = FALSE)
}
