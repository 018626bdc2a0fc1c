#' Build an Annoy index from a matrix
#'
#' Streams the rows of `x` into an Annoy index file at `path` and writes a
#' small record of the index beside it (`paste0(path, ".meta")`, a DCF file).
#' The index is built into a temporary file in the same directory and renamed
#' over `path` only once it is complete and loads with every row, so a failed
#' or interrupted build leaves an index already at `path`, and its record,
#' unchanged. A handle open on the old file keeps working after a rebuild.
#'
#' @param x The reference rows: a `big.matrix` of doubles or floats (in
#'   memory, shared or file-backed), a `big.matrix.descriptor`, the path of a
#'   descriptor file, or a numeric matrix (copied into a `big.matrix`).
#' @param path Path of the index file to write, in an existing writable directory.
#' @param metric One of `"euclidean"`, `"angular"` (sqrt(2 - 2 cos)),
#'   `"manhattan"` or `"dot"` (inner product, larger is nearer).
#' @param n_trees Number of trees: more trees give better recall and a
#'   larger file. -1 lets Annoy choose.
#' @param seed Seed of the index's random projections. `NULL` draws one from
#'   R's random number stream, so [set.seed()] makes the build repeatable; the
#'   seed used is recorded either way.
#' @param block_size Rows added between two progress lines and interrupt
#'   checks. `NULL` chooses about a fortieth of the rows (at most 100,000).
#'   The trees are built after all rows were added, in one step that cannot
#'   be interrupted.
#' @param verbose Print progress lines.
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
                        block_size = NULL, verbose = FALSE) {
  metric_code <- check_metric(metric)
  n_trees <- check_count_or_default(n_trees, "n_trees")
  seed <- check_seed(seed)
  block_size <- check_block_size(block_size)
  check_flag(verbose, "verbose")
  path <- check_output_path(path)
  x <- as_reference(x)
  n_ref <- nrow(x)
  # Adding a row takes about a microsecond.
  if (is.null(block_size)) block_size <- default_block_size(n_ref, verbose, 100000L)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)

  # Builds of one path run one at a time, and readers wait for the new pair.
  lock <- lock_index(path, exclusive = TRUE)
  on.exit(unlock_index(lock), add = TRUE)
  building <- tempfile(paste0(basename(path), "-"), tmpdir = dirname(path), fileext = ".tmp")
  on.exit(unlink(building), add = TRUE)
  if (verbose) {
    message(sprintf("Building an index of %d rows x %d columns (%s, %d trees) in %s",
                    n_ref, ncol(x), metric, n_trees, path))
  }
  started <- proc.time()[["elapsed"]]
  built <- .Call(`_torvinex_cpp_annoy_build_bigmatrix`, x@address, metric_code, building,
                 n_trees, seed, TRUE, 1L, block_size, verbose)
  # Keep only a file that loads with every row.
  handle <- .Call(`_torvinex_cpp_annoy_open_index`, metric_code, building, built$n_ref,
                  built$n_dim, FALSE)
  .Call(`_torvinex_cpp_annoy_close_index`, handle)

  index <- new_annoy_index(path, metric, built$n_ref, built$n_dim, n_trees, seed,
                           file.size(building), as.character(utils::packageVersion("torvinex")),
                           annoy_library_version, format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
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
  if (verbose) {
    message(sprintf("Built in %.1f s: %s", proc.time()[["elapsed"]] - started,
                    format_bytes(index$file_size)))
  }
  invisible(index)
}
