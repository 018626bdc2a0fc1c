# The files an index has on disk besides itself: its companions (record,
# lock, and files that other functions keep beside it), the temporary files
# of the processes that build it, and their removal.

# Files kept beside an index, by the suffix added to its path.
index_companion_suffixes <- c(".meta", ".lock", ".graph")

# This machine's name as it may appear in a file name.
this_host <- function() gsub("[^A-Za-z0-9.-]", "_", Sys.info()[["nodename"]])

regex_escape <- function(text) gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", text)

# A new temporary file name beside the index at `path`, ending in `suffix`
# and naming this process and machine, so that the files of a builder that
# died can be told from those of one still running.
builder_file <- function(path, suffix) {
  tempfile(paste0(basename(path), "-", Sys.getpid(), "@", this_host(), "-"),
           tmpdir = dirname(path), fileext = suffix)
}

# The temporary files of builders of `path` that are no longer running
# (another machine's count as such: only one build of a path runs at a time,
# under its lock, which the caller holds): their paths, and for each whether
# it is a whole index (".tmp") rather than a record or a record's copy.
dead_builder_files <- function(path) {
  pattern <- paste0("^", regex_escape(basename(path)),
                    "-([0-9]+)@([A-Za-z0-9._-]+)-[0-9a-f]+[.]tmp([.]meta|[.]old|[.]graph)?$")
  names <- list.files(dirname(path), pattern = pattern, all.files = TRUE)
  pid <- as.integer(sub(pattern, "\\1", names))
  running <- sub(pattern, "\\2", names) == this_host() &
    vapply(pid, function(id) cpp_process_alive(id), logical(1))
  names <- names[!running]
  list(files = file.path(dirname(path), names), index = sub(pattern, "\\3", names) == "")
}

# The index file of an interrupted build of `record$path` that `record`
# describes (its record was put in place, its index not), or NULL.
interrupted_build_index <- function(record) {
  leftovers <- dead_builder_files(record$path)
  for (file in leftovers$files[leftovers$index]) {
    matches <- isTRUE(file.size(file) == record$file_size) &&
      isTRUE(tryCatch(same_identity(file_identity(file, record), record),
                      error = function(e) FALSE))
    if (matches) return(file)
  }
  NULL
}

# The finished search graph that a dead builder left of the index `record`
# describes (a build stopped between moving its index and its graph, or an
# annoy_add_graph() stopped before its move), checked to belong to that
# index by its fingerprint, or NULL.
interrupted_build_graph <- function(record) {
  leftovers <- dead_builder_files(record$path)$files
  for (file in leftovers[endsWith(leftovers, ".tmp.graph")]) {
    belongs <- tryCatch(cpp_check_graph_file(file, record$n_ref, record$fingerprint),
                        error = function(e) FALSE)
    if (isTRUE(belongs)) return(file)
  }
  NULL
}

# With the exclusive lock of `path` held: puts in place the index of a build
# interrupted between its two renames and a finished graph of the index in
# place, then removes what dead builders left.
settle_builds <- function(path) {
  record <- tryCatch(read_record(path), error = function(e) NULL)
  pending <- if (!is.null(record)) interrupted_build_index(record)
  if (!is.null(pending)) native_call(cpp_replace_file(pending, path))
  graph <- if (!is.null(record)) interrupted_build_graph(record)
  if (!is.null(graph)) {
    Sys.chmod(graph, file.mode(path), use_umask = FALSE)
    if (file.rename(graph, search_graph_path(path)) && !isTRUE(record$graph)) {
      record$graph <- TRUE
      write_record(record)
    }
  }
  leftovers <- dead_builder_files(path)$files
  unlink(leftovers[file.exists(leftovers)])
}

# Refuses a `path` that is the record or lock of an existing index, where a
# build or deletion would destroy that index's companion.
check_not_companion <- function(path, arg = "path") {
  for (suffix in index_companion_suffixes) {
    owner <- substr(path, 1L, nchar(path) - nchar(suffix))
    if (endsWith(path, suffix) && file.exists(owner) && !dir.exists(owner)) {
      abort("`", arg, "` is the ", sub("^[.]", "", suffix), " file of the index ", owner,
            "; give the path of an index file")
    }
  }
  invisible(path)
}

#' Delete an index file with its companions
#'
#' Removes the index file and every file kept beside it: its record
#' (`.meta`), its lock file (`.lock`), a graph kept beside it (`.graph`), and
#' temporary files that builds of the path that died left behind. The index's
#' lock is held meanwhile, so no build or open of the path runs at the same
#' time. Handles already open keep working on the file they loaded.
#'
#' @param index An index object, a handle from [annoy_open()], or the path of
#'   an index file. An index in shards is removed with its manifest, its
#'   shard folder and every shard in it.
#' @return The paths of the files removed, invisibly.
#' @seealso [annoy_build()], [annoy_index()]
#' @examples
#' path <- tempfile(fileext = ".ann")
#' index <- annoy_build(matrix(rnorm(200), 50), path, n_trees = 5, seed = 1)
#' annoy_delete(index)
#' file.exists(path)
#' @export
annoy_delete <- function(index) {
  if (is_sharded(index)) return(delete_shards(index))
  if (inherits(index, "annoy_handle")) index <- index$index
  if (inherits(index, "annoy_index")) {
    path <- index$path
  } else {
    check_string(index, "index")
    path <- normalizePath(path.expand(index), mustWork = FALSE)
  }
  check_not_companion(path, "index")
  if (dir.exists(path)) abort("`index` names a directory, not an index file: ", path)
  companions <- paste0(path, setdiff(index_companion_suffixes, ".lock"))
  present <- function(files) {
    links <- Sys.readlink(files)
    files[file.exists(files) | (!is.na(links) & nzchar(links))]
  }
  if (length(present(c(path, companions, lock_path(path)))) == 0L) return(invisible(character()))
  local_index_lock(path, exclusive = TRUE)
  removed <- present(c(path, companions, dead_builder_files(path)$files))
  unlink(removed)
  invisible(c(removed, lock_path(path)))
}
