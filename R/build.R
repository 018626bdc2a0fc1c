#' Build an Annoy index from a matrix
#'
#' Streams the rows of `x` into an Annoy index file at `path` and writes a
#' small record of the index beside it (`paste0(path, ".meta")`, a DCF file).
#' The index is built into a temporary file in the same directory and renamed
#' over `path` only once it is complete and loads with every row, so a failed
#' or interrupted build leaves an index already at `path`, and its record,
#' unchanged. A handle open on the old file keeps working after a rebuild.
#'
#' The free space of the disk is checked against an estimate of the file's
#' size first (the estimate grows with `n_trees`); should the disk fill up
#' all the same, the build ends with an error and its temporary file is
#' removed. Replace index files through `annoy_build()`, which renames the new
#' file into place: another program truncating a file that an R session has
#' loaded kills that session, as with every memory-mapped store.
#'
#' @param x The reference rows: a `big.matrix` of doubles or floats (in
#'   memory, shared or file-backed), a `big.matrix.descriptor`, the path of a
#'   descriptor file, or a numeric matrix (copied into a `big.matrix`).
#' @param path Path of the index file to write, in an existing writable directory.
#' @param metric `"euclidean"`, `"angular"` (reports sqrt(2 - 2 cos)), `"cosine"` (1 - cos, as
#'   uwot reports), `"manhattan"` or `"dot"` (reports the inner product, larger is nearer).
#' @param n_trees Number of trees: more trees give better recall and a
#'   larger file. -1 lets Annoy choose. `NULL` takes 5 when a search graph
#'   is built (the graph carries the recall; the trees give its starting
#'   points and the first neighbours it is built from) and 50 otherwise.
#' @param seed Seed of the index's random projections. `NULL` draws one from
#'   R's random number stream, so [set.seed()] makes the build repeatable; the
#'   seed used is recorded either way.
#' @param block_size Rows added between two progress reports and interrupt
#'   checks, and taken by one thread at a time when several add the rows.
#'   `NULL` chooses about a fortieth of the rows (at most 100,000).
#'   The trees are built after all rows were added, in one step that cannot
#'   be interrupted: an interrupt meanwhile is taken when it ends.
#' @param verbose Report progress (as messages, which [suppressMessages()]
#'   silences).
#' @param n_threads Threads that add the rows and build the trees (`NULL`:
#'   the cores R may use, see [annoy_search()]). With one thread the file is
#'   the same, byte
#'   for byte, for the same seed. With more, each thread builds its share of
#'   the trees from its own random stream, and the trees land in the file in
#'   the order they finish: the same seed and thread count give trees of the
#'   same shapes, but neither the bytes of the file nor every neighbour found
#'   are guaranteed to repeat. The record keeps the thread count beside the
#'   seed.
#' @param graph Build a search graph beside the index (see
#'   [annoy_add_graph()], whose default settings it uses), which searches
#'   of query rows then walk. `NULL` builds one for every metric but
#'   `"dot"`, which cannot have one. The index file is the same with or
#'   without it. A rebuild without a graph removes the graph of the index
#'   it replaces.
#' @return An `annoy_index` object (see [annoy_index()]), invisibly.
#' @seealso [annoy_search()], [annoy_open()], [annoy_knn()]
#' @examples
#' x <- matrix(rnorm(1000), 100, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, metric = "euclidean", n_trees = 10, seed = 42)
#' index
#' annoy_search(index, x[1:3, ], k = 5)$index
#' unlink(paste0(path, c("", ".meta", ".graph", ".lock")))
#' @export
annoy_build <- function(x, path, metric = "euclidean", n_trees = NULL, seed = NULL,
                        block_size = NULL, verbose = FALSE, n_threads = NULL, graph = NULL) {
  metric_code <- check_metric(metric)
  if (!is.null(graph)) check_flag(graph, "graph")
  if (isTRUE(graph) && !supports_graph(metric)) abort(no_dot_graph)
  if (!is.null(n_trees)) n_trees <- check_count_or_default(n_trees, "n_trees")
  seed <- check_seed(seed)
  block_size <- check_block_size(block_size)
  check_flag(verbose, "verbose")
  n_threads <- check_n_threads(n_threads)
  path <- check_output_path(path)
  given <- x
  x <- as_reference(x)
  check_not_input_file(path, given, x)
  n_ref <- nrow(x)
  if (isTRUE(graph) && n_ref < 2L) abort("an index of one row has no search graph")
  if (is.null(graph)) graph <- supports_graph(metric) && n_ref >= 2L
  if (is.null(n_trees)) n_trees <- default_trees(graph)
  # Adding a row takes about a microsecond; on several threads, each thread
  # takes blocks of rows in turn.
  if (is.null(block_size)) block_size <- default_block_size(n_ref, verbose || n_threads > 1L, 100000L)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)

  # Builds of one path run one at a time, and readers wait for the new pair.
  lock <- lock_index(path, exclusive = TRUE)
  on.exit(unlock_index(lock), add = TRUE)
  building <- tempfile(paste0(basename(path), "-"), tmpdir = dirname(path), fileext = ".tmp")
  on.exit(unlink(building), add = TRUE)
  reporter <- progress_reporter(sprintf("Building %s (%d rows x %d columns, %s, %d trees)",
                                        basename(path), n_ref, ncol(x), metric, n_trees),
                                n_ref, verbose)
  started <- proc.time()[["elapsed"]]
  built <- native_call(.Call(`_torvinex_cpp_annoy_build_index`, x@address, metric_code, building,
                             n_trees, seed, n_threads, block_size,
                             if (!is.null(reporter)) reporter$update))
  # Keep only a file that loads with every row.
  handle <- native_call(.Call(`_torvinex_cpp_annoy_open_index`, metric_code, building,
                              built$n_ref, built$n_dim, FALSE))
  on.exit(.Call(`_torvinex_cpp_annoy_close_index`, handle), add = TRUE)

  index <- new_annoy_index(path, metric, built$n_ref, built$n_dim, n_trees, seed,
                           file.size(building), as.character(utils::packageVersion("torvinex")),
                           annoy_library_version, format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
                           build_threads = n_threads,
                           fingerprint = index_fingerprint(building, metric, built$n_ref,
                                                           built$n_dim),
                           graph = graph)
  pending_graph <- graph_path(building)
  on.exit(unlink(pending_graph), add = TRUE)
  if (graph) {
    write_search_graph(handle, replace(index, "path", building), pending_graph,
                       check_graph_options(), n_threads, verbose, label = basename(path))
  }
  .Call(`_torvinex_cpp_annoy_close_index`, handle)
  record <- record_path(path)
  pending_record <- paste0(building, ".meta")
  on.exit(unlink(pending_record), add = TRUE)
  write_record(index, pending_record)
  # A graph left by an earlier build of this path would belong to another file.
  if (graph && !file.rename(pending_graph, graph_path(path))) {
    abort("could not move the new search graph into place at ", graph_path(path))
  }
  if (!graph) unlink(graph_path(path))
  if (!file.rename(building, path)) abort("could not move the new index into place at ", path)
  if (!file.rename(pending_record, record)) {
    abort("could not write the index record ", record, "; the new index file is in place but ",
          "its fingerprint differs from the old record's, so it will be refused until it is ",
          "rebuilt with annoy_build()")
  }
  if (!is.null(reporter)) {
    reporter$finish(sprintf("Built %s, %s,", basename(path), format_bytes(index$file_size)))
  }
  invisible(index)
}

# Trees built when the caller chose none: fewer when a graph follows.
default_trees <- function(graph) if (graph) 5L else 50L

# Refuses an index path that is the file holding the reference rows (the
# backing file of a file-backed big.matrix, or the descriptor file it was
# given as): writing the index there would destroy them.
check_not_input_file <- function(path, given, x) {
  inputs <- character()
  if (is.character(given)) inputs <- c(inputs, given)
  if (bigmemory::is.filebacked(x)) {
    inputs <- c(inputs, file.path(bigmemory::dir.name(x), bigmemory::file.name(x)))
  }
  inputs <- normalizePath(inputs, mustWork = FALSE)
  if (normalizePath(path, mustWork = FALSE) %in% inputs) {
    abort("`path` is the file that holds the rows of `x`; write the index to another file")
  }
  invisible(path)
}
