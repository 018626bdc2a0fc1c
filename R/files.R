# The files an index has on disk besides itself: its companions (record,
# lock, and files that other functions keep beside it), the temporary files
# of the processes that build it, the builds in shards left beside it, and
# their removal, which removes only what is provably the index's.

# Files kept beside an index, by the suffix added to its path.
index_companion_suffixes <- c(".meta", ".lock", ".graph")

# What is at each of `paths` (see file_kind() in the file layer): "missing",
# "regular", "directory", "other" (a FIFO, a socket, a device) or, unless
# `follow`, "link". Nothing is opened.
file_kind <- function(paths, follow = TRUE) {
  vapply(paths, function(path) cpp_file_kind(path, follow), character(1), USE.NAMES = FALSE)
}

# `path` made absolute with its folder's links resolved but not a link at
# the path itself, which annoy_delete() must see as one.
unresolved_path <- function(path) {
  path <- path.expand(path)
  file.path(normalizePath(dirname(path), mustWork = FALSE), basename(path))
}

# Removes `files` (a link itself, never what it leads to; a directory never)
# and returns them, or raises an error naming those still there, and those
# removed before it.
remove_files <- function(files) {
  unlink(files, expand = FALSE)
  left <- files[file_kind(files, follow = FALSE) != "missing"]
  if (length(left)) refuse_kept_files(left, setdiff(files, left))
  files
}

refuse_kept_files <- function(left, removed) {
  abort("could not remove ", paste(left, collapse = ", "),
        if (length(removed)) paste0(" (removed: ", paste(removed, collapse = ", "), ")"),
        "; check that its directory can be written to")
}

# The build folders in the shard folder beside `path` (see shards_dir())
# that are provably builds of this package: directories, not links, that
# hold a build plan, and `listed` (the build folder a manifest names) too.
shard_build_folders <- function(path, listed = NULL) {
  root <- shards_dir(path)
  if (file_kind(root, follow = FALSE) != "directory") return(character())
  names <- list.files(root, all.files = TRUE, no.. = TRUE)
  folders <- file.path(root, names)
  ours <- file_kind(folders, follow = FALSE) == "directory" &
    (names %in% listed | vapply(folders, function(dir) !is.null(read_plan(dir)), logical(1)))
  folders[ours]
}

# Removes the build folders of shard_build_folders(path, listed) with
# everything in them, then the shard folder once it is empty; returns the
# files removed, or raises an error naming what remains.
remove_shard_builds <- function(path, listed = NULL) {
  folders <- shard_build_folders(path, listed)
  files <- unlist(lapply(folders, list.files, recursive = TRUE, full.names = TRUE,
                         all.files = TRUE))
  unlink(folders, recursive = TRUE, expand = FALSE)
  left <- folders[file_kind(folders, follow = FALSE) != "missing"]
  if (length(left)) refuse_kept_files(left, files[file_kind(files, follow = FALSE) == "missing"])
  root <- shards_dir(path)
  if (length(folders) && length(list.files(root, all.files = TRUE, no.. = TRUE)) == 0L) {
    unlink(root, recursive = TRUE, expand = FALSE)
  }
  files
}

# Removes the shards that an index in shards at `path` left once an index in
# one file replaced it, warning (the new index is in place) when some
# cannot be removed.
remove_replaced_shards <- function(path) {
  tryCatch(remove_shard_builds(path), torvinex_error = function(e) {
    warning("the index was built, but the shards of the index it replaced were not all ",
            "removed: ", conditionMessage(e), call. = FALSE)
  })
  invisible(path)
}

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
# place, then removes what dead builders left. Returns the files removed.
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
  unlink(leftovers, expand = FALSE)
  invisible(leftovers[file_kind(leftovers, follow = FALSE) == "missing"])
}

# With the exclusive lock of the index in shards at `path` held: removes
# what writers of it that died left, their temporary manifests and the
# record and graph of an index in one file that a build in shards replaced
# (killed before it removed them). Returns what it removed.
settle_shards <- function(path) {
  leftovers <- c(dead_builder_files(path)$files, record_path(path), search_graph_path(path))
  remove_files(leftovers[file_kind(leftovers, follow = FALSE) == "regular"])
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

# Refuses to delete `path` when it is a link, a directory or anything but a
# regular file: annoy_delete() removes indexes only, and never follows a
# link to remove what it leads to.
check_deletable_kind <- function(path) {
  switch(file_kind(path, follow = FALSE),
    missing = ,
    regular = invisible(path),
    link = abort("`index` is a symbolic link, which annoy_delete() never follows: ", path,
                 "; give the path of the index itself, or remove the link with unlink()"),
    directory = abort("`index` names a directory, not an index file: ", path),
    abort("`index` is not a regular file, so not an index: ", path))
}

# Whether the regular file at `path` is an index of this package: its record
# (or, for an index adopted without one, the index object `index`)
# describes it by size and fingerprint, or it lies in a build folder of an
# index in shards (whose shards a build replaces whatever they hold). A
# record of torvinex 0.2.0 and earlier, which has no fingerprint, by the
# size it records.
is_own_index_file <- function(path, index = NULL) {
  build <- dirname(path)
  if (endsWith(dirname(build), ".shards") && !is.null(read_plan(build))) return(TRUE)
  record <- tryCatch(read_record(path), torvinex_legacy_record = function(e) {
    fields <- read_dcf_file(record_path(path), record_max_bytes)
    list(file_size = suppressWarnings(as.numeric(fields[1L, "file_size"])))
  }, error = function(e) NULL)
  if (is.null(record) && !is.null(index) && !file.exists(record_path(path))) record <- index
  if (is.null(record) || !isTRUE(file.size(path) == record$file_size)) return(FALSE)
  if (is.null(record$fingerprint) || is.na(record$fingerprint)) return(TRUE)
  found <- tryCatch(index_fingerprint(path, record$metric, record$n_ref, record$n_dim),
                    error = function(e) NULL)
  identical(found, record$fingerprint)
}

#' Delete an index file with its companions
#'
#' Removes the index file and every file kept beside it: its record
#' (`.meta`), its lock file (`.lock`), a graph kept beside it (`.graph`),
#' temporary files that builds of the path that died left behind, and the
#' shard folder of an earlier build in shards of the path. The index's lock
#' is held meanwhile, so no build or open of the path runs at the same time.
#' Handles already open keep working on the file they loaded.
#'
#' Only an index is removed: a file that no record beside it describes (by
#' its size and fingerprint) is refused, as are symbolic links (never
#' followed), directories and other files that are not regular files. A
#' file that cannot be removed is an error naming it.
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
    path <- unresolved_path(index)
    index <- NULL
  }
  check_not_companion(path, "index")
  check_deletable_kind(path)
  not_index <- function() {
    abort("`index` is not an index file of this package (no record beside it describes it): ",
          path, "; annoy_delete() removes indexes only")
  }
  # Checked before the lock, whose file would otherwise be made beside it.
  if (file.exists(path) && !is_own_index_file(path, index)) not_index()
  present <- function(files) files[file_kind(files, follow = FALSE) != "missing"]
  beside <- present(c(path, paste0(path, index_companion_suffixes), shards_dir(path)))
  if (length(beside) == 0L) return(invisible(character()))
  locked <- present(lock_path(path))
  local_index_lock(path, exclusive = TRUE)
  settled <- settle_builds(path)
  if (file.exists(path) && !is_own_index_file(path, index)) not_index()
  # Without the index, its record and graph are the index's when the record
  # reads as one (a deletion stopped half-way, or a build that never put its
  # index in place). The record goes last, so that a deletion stopped
  # half-way leaves it to tell the index's files from others.
  ours <- file.exists(path) ||
    !is.null(tryCatch(read_record(path), torvinex_legacy_record = function(e) TRUE,
                      error = function(e) NULL))
  files <- present(c(if (ours) search_graph_path(path), dead_builder_files(path)$files, path,
                     if (ours) record_path(path)))
  invisible(c(settled, remove_files(files), remove_shard_builds(path), locked))
}
