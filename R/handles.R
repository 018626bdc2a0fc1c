# Handles keep an index loaded between searches. A handle is an R object
# holding the native handle's external pointer and the index it was opened
# from; a handle restored from disk has a null pointer and reports itself
# as not loaded.

# An index object from an index object or the path of an index file. One
# read from a path is marked, so that a file replaced before the call is done
# with it is said to have changed during the call.
as_index <- function(index, arg = "index") {
  if (inherits(index, "annoy_index")) return(index)
  if (is_sharded(index)) {
    abort("`", arg, "` is an index in shards, which this function does not take; give it the ",
          "index of one shard, or an index in one file")
  }
  if (is.character(index) && length(index) == 1L && !is.na(index)) {
    return(structure(annoy_index(index), by_path = TRUE))
  }
  abort("`", arg, "` must be an index from annoy_build() or annoy_index(), or an index file's path")
}

check_handle <- function(handle) {
  if (!inherits(handle, "annoy_handle")) abort("`handle` must be a handle from annoy_open()")
  handle
}

#' Open, test and close an index handle
#'
#' `annoy_open()` loads an index file once and returns a handle that
#' [annoy_search()] can search many times without loading the file again.
#' The file and its record are checked first. The index's search graph,
#' when it has one (see [annoy_add_graph()]), is read into memory and
#' checked too; a graph file that is missing, damaged or belongs to another
#' index makes every search that asks for the graph an error naming the
#' file, while searches with `method = "forest"` still run. `annoy_close()`
#' unloads it; `annoy_is_loaded()` tells whether a handle can still be
#' searched. A handle that is dropped without being closed is unloaded by the
#' garbage collector.
#' A handle saved with [saveRDS()] or in a workspace comes back closed: open
#' the index again with `annoy_open()`.
#'
#' A handle keeps the file it loaded open, and before each search compares
#' the file's device, inode, size and modification and change times with
#' those it loaded: a file written in place since (copied over, edited,
#' truncated) is refused with an error saying to open it again. A rebuild
#' with [annoy_build()] renames a new file over the path and leaves the
#' loaded one intact, so the handle keeps searching the index it loaded. The
#' comparison cannot stop a write that happens while a search runs: that
#' search may return wrong neighbours, and a file truncated meanwhile kills
#' the session (the mapped pages are gone), as with every memory-mapped
#' store.
#'
#' @param index An index object from [annoy_build()] or [annoy_index()], or
#'   the path of an index file. An index in shards (or its manifest's path)
#'   gives a handle that keeps every shard loaded, each checked against the
#'   manifest first; closing it closes them all.
#' @param prefault Ask the operating system to read the whole file into
#'   memory when it is loaded.
#' @param handle A handle from `annoy_open()`.
#' @return `annoy_open()` returns an `annoy_handle` object. `annoy_close()`
#'   returns, invisibly, `TRUE` when this call unloaded the index and `FALSE`
#'   when it was not loaded. `annoy_is_loaded()` returns `TRUE` or `FALSE`.
#' @seealso [annoy_search()]
#' @examples
#' x <- matrix(rnorm(500), 50, 10)
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(x, path, n_trees = 5, seed = 1)
#' handle <- annoy_open(index)
#' handle
#' annoy_search(handle, x[1:2, ], k = 3)$index
#' annoy_close(handle)
#' annoy_is_loaded(handle)
#' annoy_delete(path)
#' @export
annoy_open <- function(index, prefault = FALSE) {
  if (is_sharded(index)) return(open_shards(index, prefault))
  index <- as_index(index)
  check_flag(prefault, "prefault")
  open_handle(index, prefault, graph = TRUE)
}

# A handle of `index`, with its search graph read into memory when the
# record on disk names one and `graph` is TRUE. A graph that cannot be used
# leaves its error in the handle (`graph_error`), raised by the searches
# that ask for the graph; searches of the forest alone still run.
open_handle <- function(index, prefault, graph) {
  # Held from the check to the load, so that no build replaces the file in between.
  opened <- with_index_lock(index$path, exclusive = FALSE, {
    verified <- open_verified_index(index, prefault)
    record <- verified$record
    list(pointer = verified$pointer, graph = record$graph, record = record,
         graph_error = if (graph && record$graph) attach_search_graph(verified$pointer, record))
  })
  # A graph that does not attach may have a finished one beside it, left by
  # a build stopped before its move: settled, it is attached.
  if (!is.null(opened$graph_error) &&
      any(endsWith(dead_builder_files(index$path)$files, ".tmp.graph"))) {
    with_index_lock(index$path, exclusive = TRUE, settle_builds(index$path))
    opened$graph_error <- attach_search_graph(opened$pointer, opened$record)
  }
  index$graph <- opened$graph
  attr(index, "by_path") <- NULL
  structure(list(pointer = opened$pointer, index = index, graph_error = opened$graph_error),
            class = "annoy_handle")
}

# A loaded handle for the calling function: `index` itself when it is a
# handle, else a handle opened on it (an index object or a path) that is
# closed when the function that asked for it exits.
local_handle <- function(index, prefault = FALSE, graph = TRUE, envir = parent.frame()) {
  if (inherits(index, "annoy_handle")) return(check_loaded(index))
  if (inherits(index, "annoy_sharded_handle")) return(check_sharded_loaded(index))
  if (is_sharded(index)) {
    handle <- open_shards(index, prefault)
    withr::defer(annoy_close(handle), envir = envir)
    return(handle)
  }
  handle <- open_handle(as_index(index), prefault, graph)
  withr::defer(annoy_close(handle), envir = envir)
  handle
}

#' @rdname annoy_open
#' @export
annoy_close <- function(handle) {
  if (inherits(handle, "annoy_sharded_handle")) {
    return(invisible(any(vapply(handle$handles, annoy_close, logical(1)))))
  }
  check_handle(handle)
  invisible(native_call(cpp_handle_close(handle$pointer)))
}

#' @rdname annoy_open
#' @export
annoy_is_loaded <- function(handle) {
  if (inherits(handle, "annoy_sharded_handle")) {
    return(all(vapply(handle$handles, annoy_is_loaded, logical(1))))
  }
  check_handle(handle)
  native_call(cpp_handle_is_loaded(handle$pointer))
}
