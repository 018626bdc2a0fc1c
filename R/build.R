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
#' @param x The reference rows: a `big.matrix` of any numeric type (double,
#'   float, integer, short, char or raw; in memory, shared or file-backed), a
#'   `big.matrix.descriptor`, the path of a descriptor file, a bigstatsr FBM,
#'   or a numeric matrix or data frame (copied into a `big.matrix`).
#' @param path Path of the index file to write, in an existing writable directory.
#' @param metric `"euclidean"`, `"angular"` (reports sqrt(2 - 2 cos)), `"cosine"` (1 - cos, as
#'   uwot reports), `"manhattan"` or `"dot"` (reports the inner product, larger is nearer).
#' @param n_trees Number of trees: more trees give better recall and a
#'   larger file. -1 lets Annoy choose.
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
#' @return An `annoy_index` object (see [annoy_index()]), invisibly.
#' @seealso [annoy_search()], [annoy_open()], [annoy_knn()]
#' @examples
#' x <- matrix(rnorm(1000), 100, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, metric = "euclidean", n_trees = 10, seed = 42)
#' index
#' annoy_search(index, x[1:3, ], k = 5)$index
#' unlink(c(path, paste0(path, ".meta")))
#' @export
annoy_build <- function(x, path, metric = "euclidean", n_trees = 50, seed = NULL,
                        block_size = NULL, verbose = FALSE, n_threads = NULL) {
  if (missing(path)) abort("`path` is missing: give the file to write the index to, such as ",
                            "tempfile(fileext = \".ann\")")
  metric_code <- check_metric(metric)
  n_trees <- check_count_or_default(n_trees, "n_trees")
  seed <- check_seed(seed)
  block_size <- check_block_size(block_size)
  check_flag(verbose, "verbose")
  n_threads <- check_n_threads(n_threads)
  path <- check_output_path(path)
  given <- x
  x <- as_reference(x)
  check_not_input_file(path, given, x)
  n_ref <- nrow(x)
  # Adding a row takes about a microsecond; on several threads, each thread
  # takes blocks of rows in turn.
  if (is.null(block_size)) block_size <- default_block_size(n_ref, verbose || n_threads > 1L, 100000L)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)

  # Builds of one path run one at a time, and readers wait for the new pair.
  lock <- lock_index(path, exclusive = TRUE)
  on.exit(unlock_index(lock), add = TRUE)
  building <- tempfile(paste0(basename(path), "-"), tmpdir = dirname(path), fileext = ".tmp")
  on.exit(unlink(building), add = TRUE)
  reporter <- progress_reporter(progress_label("build", paste("Building", basename(path))),
                                n_ref, verbose)
  started <- proc.time()[["elapsed"]]
  built <- native_call(.Call(`_torvinex_cpp_annoy_build_index`, x@address, metric_code, building,
                             n_trees, seed, n_threads, block_size,
                             if (!is.null(reporter)) reporter$update))
  # Keep only a file that loads with every row.
  handle <- native_call(.Call(`_torvinex_cpp_annoy_open_index`, metric_code, building,
                              built$n_ref, built$n_dim, FALSE))
  .Call(`_torvinex_cpp_annoy_close_index`, handle)

  index <- new_annoy_index(path, metric, built$n_ref, built$n_dim, n_trees, seed,
                           file.size(building), as.character(utils::packageVersion("torvinex")),
                           annoy_library_version, format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
                           build_threads = n_threads,
                           fingerprint = index_fingerprint(building, metric, built$n_ref,
                                                           built$n_dim))
  record <- record_path(path)
  pending_record <- paste0(building, ".meta")
  on.exit(unlink(pending_record), add = TRUE)
  write_record(index, pending_record)
  if (!file.rename(building, path)) abort("could not move the new index into place at ", path)
  if (!file.rename(pending_record, record)) {
    abort("could not write the index record ", record, "; the new index file is in place but ",
          "its fingerprint differs from the old record's, so it will be refused until it is ",
          "rebuilt with annoy_build()")
  }
  if (!is.null(reporter)) {
    reporter$finish(sprintf("%s rows, %d trees, %s", format_count(n_ref), n_trees,
                            format_bytes(index$file_size)))
  }
  invisible(index)
}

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
