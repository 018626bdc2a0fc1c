# Advisory locks on the lock file beside an index (`<path>.lock`). A build
# holds it exclusively while it replaces the index file and its record, so the
# two are replaced as a pair and builds of one path run one after another;
# readers hold it shared while they check the file against its record, so
# they never see one build's file with another's record. The lock file is
# left in place: deleting it while another process waits on it would let a
# third process lock a new file of the same name at the same time.

lock_path <- function(path) paste0(path, ".lock")

# Takes the lock of the index at `path`, waiting (interruptibly) while a
# conflicting lock is held. Returns the lock, or NULL for a shared lock on a
# missing index (nothing to read) or one without a lock file (no build of
# this package wrote it) or whose lock file cannot be opened, as in a
# read-only directory; readers never create the lock file.
lock_index <- function(path, exclusive) {
  if (!exclusive && !file.exists(path)) return(NULL)
  native_call(.Call(`_torvinex_cpp_lock_file`, lock_path(path), exclusive))
}

# Releases a lock from lock_index(); the garbage collector releases one that
# is dropped.
unlock_index <- function(lock) invisible(.Call(`_torvinex_cpp_unlock_file`, lock))

# Evaluates `code` holding the lock of the index at `path`.
with_index_lock <- function(path, exclusive, code) {
  lock <- lock_index(path, exclusive)
  on.exit(unlock_index(lock))
  code
}
