#' Build an Annoy index from a matrix
#'
#' Streams the rows of `x` into an Annoy index file at `path` and writes a
#' small record of the index beside it (`paste0(path, ".meta")`, a DCF file,
#' with a fingerprint and a checksum of the whole file), and a lock file
#' (`paste0(path, ".lock")`) that keeps builds and readers of the path apart.
#' The index and its record are written to temporary files in the same
#' directory (named after `path`, this process and this machine), synced to
#' disk and renamed into place only once the index is complete and loads with
#' every row; every write is checked, so the call returns only when both are
#' on disk, and a failed or interrupted build leaves the index already at
#' `path` and its record unchanged (a build killed between the two renames
#' is finished by the next [annoy_index()]). A rebuild keeps the modes of
#' the files it replaces; a build that leaves no index leaves no lock file;
#' the next build of a path removes what builds that died left behind. A
#' handle open on the old file keeps working after a rebuild. Remove an index
#' with all its files through [annoy_delete()].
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
#'   `big.matrix.descriptor`, the path of a descriptor file, a bigstatsr `FBM`
#'   (read in place), or a numeric matrix or data frame (copied into a
#'   `big.matrix`). See "Values".
#' @param path Path of the index file to write, in an existing writable
#'   directory; not the record or lock file of another index.
#' @param metric `"euclidean"`, `"angular"` (reports sqrt(2 - 2 cos)), `"cosine"` (1 - cos, as
#'   uwot reports), `"correlation"` (1 - Pearson's r), `"manhattan"` or `"dot"` (reports the
#'   inner product, larger is nearer). `"cosine"` and `"correlation"` are angular indexes:
#'   the same file as `"angular"` for cosine, and for correlation an angular index of the rows
#'   centred by their own means, each row (and each query) centred as it is read in single
#'   precision. Their records say which: `annoy_index(path)` reopens each as itself, and
#'   `annoy_index(path, metric = )` refuses it as any other. A constant row (all its values
#'   equal in single precision) has no correlation: it centres to zero and is taken as
#'   uncorrelated with every row, at distance 1 from each, itself and other constant rows
#'   included. Dot trees split on planes through the origin, so that a search's recall does
#'   not depend on the scale of the rows or of the queries; dot files built elsewhere or by
#'   earlier versions keep their trees and are searched as before. There is no Hamming
#'   distance: the index library's Hamming index holds each row as 64-bit words of bits,
#'   where every index of this package holds single-precision coordinates, which its files'
#'   checks, row readers, search graphs and distance outputs are built on. For rows of 0 and
#'   1, `"manhattan"` gives the Hamming distance (at 32 bits a bit).
#' @param n_trees Number of trees: more trees give better recall and a
#'   larger file. -1 adds trees until the file holds about twice as many
#'   nodes as rows (the same count for every thread count). `NULL` takes 5
#'   when a search graph is built (the graph carries the recall; the trees
#'   give its starting points and the first neighbours it is built from) and
#'   50 otherwise.
#' @param seed Seed of the index's random projections. `NULL` draws one from
#'   R's random number stream, so [set.seed()] makes the build repeatable; the
#'   seed used is recorded either way.
#' @param ... Not used: the arguments after `n_trees` are given by name.
#' @param block_size Rows handled as one block: added between two progress
#'   reports and interrupt checks, and taken by one thread at a time when
#'   several add the rows. `NULL` chooses blocks of 100,000 rows, or about a
#'   fortieth of the rows (at most 100,000) when `verbose` or on several
#'   threads.
#'   The trees are built after all rows were added; an interrupt meanwhile
#'   stops every thread at the next node it adds, within about a second.
#' @param verbose Report progress (as messages, which [suppressMessages()]
#'   silences).
#' @param n_threads Threads that add the rows and build the trees (`NULL`:
#'   the default of [annoy_search()]; more than the cores are lowered to
#'   the cores). Tree t is built from the seed plus t by whichever thread
#'   takes it, and the trees' nodes are written in the trees' order, so a
#'   seed gives the same file, byte for byte, for every thread count and
#'   every machine; [annoy_knn()] then gives the same neighbours too. The
#'   record keeps the thread count beside the seed.
#' @section Values:
#' Rows are read in place, converted value by value to the single precision
#' the index holds: a `big.matrix` of `"double"`, `"float"`, `"integer"`,
#' `"short"`, `"char"` or `"raw"`, and an `FBM` of `"double"`, `"float"`,
#' `"integer"`, `"unsigned short"` or `"unsigned char"`/`"raw"` (an
#' `FBM.code256` gives the values of its code table). Nothing is copied: an
#' `FBM` is attached over its own backing file, or, for unsigned 16-bit values
#' and `FBM.code256`, its file is read directly.
#'
#' A row is refused, with its number, when a value is missing, not finite, or
#' too large for the metric's distances to stay finite in single precision.
#' With `d` columns and `M` = 3.4e38 (the largest float), every value must be
#' smaller in magnitude than `sqrt(M / (8 * d))` for `"euclidean"` and
#' `"manhattan"`, `sqrt(M / (2 * d))` for `"dot"`, and `(M / 2)^(1/4) /
#' sqrt(d)` for `"angular"` and `"cosine"` (for `d` = 100: 6.5e17, 1.3e18 and
#' 3.6e8), leaving half of float's range for rounding; half that for
#' `"correlation"`, whose centring may double a value. A row that is not all
#' zero is refused as too small when all its values, in single precision,
#' lie below `sqrt(m)` in magnitude for `"euclidean"`, `"manhattan"` and
#' `"dot"`, and below `m^(1/4)` for `"angular"`, `"cosine"` and
#' `"correlation"` (which also refuses a row that is not constant but whose
#' values all lie that close to their mean), with `m` =
#' 2^-126 (the smallest normal float), each floor taken as the float it
#' rounds up to: 2^-63 = 1.08420217e-19 and 3.29272276e-10 (the fourth root,
#' 3.29272254e-10, lies between two floats); a row whose largest value is the
#' floor is accepted. Below them the squares and products that the
#' distances (and the split planes of the trees) are made of fall out of
#' float's normal range, where they lose their digits or become 0: every
#' angular distance then reads `sqrt(2)`, and euclidean ones 0. Such rows
#' keep their neighbours when all rows and queries are multiplied by one
#' factor. All-zero rows are accepted, as are rows with tiny values beside
#' larger ones. Query rows are held to the same bounds when searched.
#' @param graph Build a search graph beside the index (see
#'   [annoy_add_graph()], whose default settings it uses), which searches
#'   of query rows then walk. `NULL` builds one for every metric but
#'   `"dot"`, which cannot have one. The index file is the same with or
#'   without it. A rebuild without a graph removes the graph of the index
#'   it replaces.
#' @param shards Build an index in shards: the rows cut into this many
#'   contiguous ranges of about equal size, each built as an ordinary index
#'   (with its record and search graph, loadable alone, in RcppAnnoy too) in
#'   a folder beside `path` (`paste0(path, ".shards")`), and a manifest at
#'   `path` listing them with their rows, fingerprints and checksums. See
#'   "Indexes in shards". `NULL` (the default) builds one index file, unless
#'   `max_memory` is given.
#' @param max_memory A memory budget for an index in shards, as a number of
#'   bytes or a string such as `"2GB"` (units of 1024): the number of
#'   shards follows from an estimate of the memory a shard's build and
#'   search hold per row (its nodes, its trees and its search graph), so
#'   that one shard at a time fits the budget. Ignored when `shards` is
#'   given.
#' @param parallel For an index in shards: `TRUE` builds the shards on the
#'   workers of the current [future::plan()] when it has more than one, each
#'   worker attaching `x` from its descriptor (a shared big.matrix on one
#'   machine, a file-backed one on a file system every worker shares; see
#'   "Searching with workers" in [annoy_search()]) and building its shard on
#'   one thread unless `n_threads` is given. `FALSE` builds them one after
#'   another in this process.
#' @section Indexes in shards:
#' With `shards` or `max_memory`, the build holds one shard in memory at a
#' time, and a file-backed or shared `big.matrix` is read through a
#' row-range view of each shard's rows (nothing is copied); other inputs,
#' an in-memory `big.matrix` that is not shared among them, are read one
#' shard's rows at a time. The free space of the disk is checked against
#' the estimates of all the shards' files first. The manifest is written
#' last, through a temporary file renamed into place, so a build that fails
#' or is interrupted leaves no index at `path` (an earlier index there stays
#' whole). Such a build keeps the shards it finished: the same call (the
#' same metric, trees, seed and shards; a `NULL` seed takes the first
#' call's) verifies them and keeps each one whose rows are still those it
#' was built from (a checksum of every value, one pass over the shard's
#' rows), builds the rest, while a build of anything else starts afresh and
#' removes them. Every shard has the metric, trees, seed and search
#' graph setting of the whole. [annoy_index()] brings an index in shards
#' back from its manifest, [annoy_search()], [annoy_open()],
#' [annoy_recall()], [annoy_tune()], [annoy_verify()] and [annoy_delete()]
#' take it, and [annoy_add_rows()] adds rows as a new shard. A shard file
#' that is missing, or is not the one the manifest lists (rebuilt,
#' replaced or damaged), is refused with an error naming it.
#' @return An `annoy_index` object (see [annoy_index()]), invisibly; with
#'   `shards` or `max_memory`, an `annoy_sharded_index` object: the path of
#'   the manifest, metric, rows, dimension, number of shards, trees, seed,
#'   whether the shards have search graphs, and a data frame of the shards
#'   (file, first row, rows, file size, fingerprint, checksum).
#' @seealso [annoy_search()], [annoy_open()], [annoy_knn()]
#' @examples
#' x <- matrix(rnorm(1000), 100, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, metric = "euclidean", n_trees = 10, seed = 42)
#' index
#' annoy_search(index, x[1:3, ], k = 5)$index
#' annoy_delete(index)
#' @export
annoy_build <- function(x, path, metric = "euclidean", n_trees = NULL, ..., graph = NULL,
                        shards = NULL, max_memory = NULL, parallel = FALSE, seed = NULL,
                        block_size = NULL, n_threads = NULL, verbose = FALSE) {
  take_old_arguments("annoy_build")
  if (!is.null(shards) || !is.null(max_memory)) {
    return(build_shards(x, path, metric, n_trees, seed, block_size, verbose, n_threads, graph,
                        shards, max_memory, parallel))
  }
  build_index(x, path, metric, n_trees, graph, seed, block_size, n_threads, verbose)
}

# The build of annoy_build() into one file: see there. The search graph is
# built with `graph_options` (see check_search_graph_options()), and its
# refined k-NN lists also go to `graph_lists` (see write_search_graph()).
build_index <- function(x, path, metric, n_trees, graph, seed, block_size, n_threads, verbose,
                        graph_options = check_search_graph_options(), graph_lists = NULL) {
  if (missing(path)) abort("`path` is missing: give the file to write the index to, such as ",
                            "tempfile(fileext = \".ann\")")
  metric_code <- check_metric(metric)
  if (!is.null(graph)) check_flag(graph, "graph")
  if (isTRUE(graph) && !has_search_graph_metric(metric)) abort(no_dot_search_graph)
  if (!is.null(n_trees)) n_trees <- check_count_or_default(n_trees, "n_trees")
  seed <- check_seed(seed)
  block_size <- check_block_size(block_size)
  check_flag(verbose, "verbose")
  n_threads <- check_n_threads(n_threads)
  path <- check_output_path(path)
  check_not_companion(path)
  given <- x
  x <- as_reference(x)
  check_not_input_file(path, given, x)
  n_ref <- nrow(x)
  if (isTRUE(graph) && n_ref < 2L) abort("an index of one row has no search graph")
  if (is.null(graph)) graph <- has_search_graph_metric(metric) && n_ref >= 2L
  if (is.null(n_trees)) n_trees <- default_n_trees(graph = graph)
  if (graph) check_graph_place(path)
  # On several threads, each thread takes blocks of rows in turn.
  if (is.null(block_size)) {
    block_size <- rows_per_block(n_ref, verbose || n_threads > 1L, block_rows$build)
  }
  seed <- seed_or_draw(seed)

  # Builds of one path run one at a time, and readers wait for the new pair.
  local_index_lock(path, exclusive = TRUE)
  settle_builds(path)
  building <- builder_file(path, ".tmp")
  on.exit(unlink(paste0(building, c("", ".meta", ".old"))), add = TRUE, after = FALSE)
  reporter <- progress_reporter(progress_label("build", paste("Building", basename(path))),
                                n_ref, verbose)
  built <- native_call(cpp_annoy_build_index(row_source(x), metric_code, building, n_trees, seed,
                                             n_threads, block_size,
                                             if (!is.null(reporter)) reporter$update))
  if (!is.null(reporter)) reporter$trees_done()
  # The rows are in the index now; the graph is built from its items.
  release_pages(x)
  # Keep only a file that loads with every row.
  handle <- native_call(cpp_annoy_open_handle(metric_code, building, built$n_ref, built$n_dim,
                                              FALSE))
  on.exit(cpp_handle_close(handle), add = TRUE)

  index <- new_annoy_index(path, metric, built$n_ref, built$n_dim, n_trees, seed,
                           file.size(building), as.character(utils::packageVersion("torvinex")),
                           annoy_library_version, format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
                           build_threads = n_threads,
                           fingerprint = index_fingerprint(building, metric, built$n_ref,
                                                           built$n_dim),
                           checksum = file_checksum(building),
                           graph = graph)
  pending_graph <- search_graph_path(building)
  on.exit(unlink(pending_graph), add = TRUE)
  # What the build's threads freed is given back, not left resident for the
  # caller's next step (the next shard of an index in shards).
  on.exit(release_heap(), add = TRUE)
  if (graph) {
    write_search_graph(handle, replace(index, "path", building), pending_graph, graph_options,
                       n_threads, verbose, label = basename(path), lists = graph_lists)
  }
  cpp_handle_close(handle)
  commit_index(index, building)
  # The graph takes the mode the index keeps (a rebuild keeps the old one's).
  if (graph) Sys.chmod(pending_graph, file.mode(path), use_umask = FALSE)
  # The graph is bound to the new index by its fingerprint, so one left by an
  # earlier build of this path belongs to another file and goes.
  if (!graph) {
    unlink(search_graph_path(path))
  } else if (!file.rename(pending_graph, search_graph_path(path))) {
    unlink(search_graph_path(path))
    abort("the index was built, but its search graph could not be moved into place at ",
          search_graph_path(path), "; add it with annoy_add_graph()")
  }
  remove_replaced_shards(path)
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
  inputs <- normalizePath(c(inputs, backing_file(x)), mustWork = FALSE)
  if (normalizePath(path, mustWork = FALSE) %in% inputs) {
    abort("`path` is the file that holds the rows of `x`; write the index to another file")
  }
  invisible(path)
}
