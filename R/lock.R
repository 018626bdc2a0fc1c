# Advisory locks on the lock file beside an index (`<path>.lock`). A build
# holds it exclusively while it replaces the index file and its record, so the
# two are replaced as a pair and builds of one path run one after another;
# readers hold it shared while they check the file against its record, so
# they never see one build's file with another's record. The lock file stays
# beside an index; a build that leaves no index removes it (a process that
# waited for the removed file opens the path anew, so two never hold locks on
# two files of one name), as does annoy_delete().

lock_path <- function(path) paste0(path, ".lock")

# Takes the lock of the index at `path`, waiting (interruptibly) while a
# conflicting lock is held. Returns the lock, or NULL for a shared lock on a
# missing index (nothing to read) or one without a lock file (no build of
# this package wrote it) or whose lock file cannot be opened, as in a
# read-only directory; readers never create the lock file. A lock file that
# is not a regular file (a symbolic link, a FIFO) is refused.
lock_index <- function(path, exclusive) {
  if (!exclusive && !file.exists(path)) return(NULL)
  native_call(cpp_lock_file(lock_path(path), exclusive))
}

# Releases the lock that local_index_lock() keeps in `held`, if it took
# one; the garbage collector releases one that is dropped. Given `path` (an
# exclusive lock), the lock file is removed first when no index remains at
# `path`.
unlock_index <- function(held, path = NULL) {
  if (is.null(held$lock)) return(invisible(FALSE))
  remove <- !is.null(path) && !file.exists(path)
  invisible(native_call(cpp_unlock_file(held$lock, lock_path(if (remove) path else ""),
                                        remove)))
}

# Takes the lock of the index at `path` for the calling function (`envir`),
# released as it exits (an exclusive lock removed with its file when no
# index remains). The release is registered before the wait for the lock
# begins, so an interrupt never falls between the two, and it holds
# interrupts back until the lock is released: one taken half-way would leave
# this process holding the lock, and its next wait for it would never end.
# The expression goes straight to on.exit() in `envir` and holds the
# functions it calls, so that interrupts are held back within its first
# steps (a runner of several handlers, such as withr's, gives an interrupt
# many more to land in). Returns the lock.
local_index_lock <- function(path, exclusive, envir = parent.frame()) {
  held <- new.env(parent = emptyenv())
  release <- as.call(list(suspendInterrupts, as.call(list(unlock_index, held,
                                                          if (exclusive) path))))
  do.call(on.exit, list(release, add = TRUE), envir = envir)
  held$lock <- lock_index(path, exclusive)
  invisible(held$lock)
}

# Evaluates `code` holding the lock of the index at `path`; an exclusive lock
# is removed with its file when no index remains.
with_index_lock <- function(path, exclusive, code) {
  local_index_lock(path, exclusive)
  code
}
