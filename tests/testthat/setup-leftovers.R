# The suite must leave nothing behind: no shared-memory segment in /dev/shm
# (shared big.matrix objects live there) and nothing in this session's
# temporary directory. What is there now is noted; once the last test file
# has run, anything new that remains is an error naming it.
#
# Other processes on the machine may make segments of their own meanwhile:
# a new segment that another process still maps or holds open is theirs and
# is not counted. One that nobody holds, or that this process still maps,
# was left by the tests.

shm_dir <- "/dev/shm"

shm_entries <- function() {
  if (!dir.exists(shm_dir)) return(character())
  file.path(shm_dir, list.files(shm_dir, all.files = TRUE, no.. = TRUE))
}

# parallelly keeps a file with the process id of every background worker it
# starts (for future's multisession plans) in the parent's temporary
# directory; those files are its own, not this package's.
temp_entries <- function() {
  entries <- list.files(tempdir(), all.files = TRUE, no.. = TRUE, full.names = TRUE)
  entries[!grepl("^worker\\.rank=[0-9]+\\.parallelly\\.parent=", basename(entries))]
}

# Which of `paths` a process other than this one maps or holds open.
held_by_other_processes <- function(paths) {
  held <- logical(length(paths))
  pids <- setdiff(list.files("/proc", pattern = "^[0-9]+$"), as.character(Sys.getpid()))
  for (pid in pids) {
    maps <- tryCatch(readLines(file.path("/proc", pid, "maps"), warn = FALSE),
                     error = function(e) character(), warning = function(w) character())
    fds <- suppressWarnings(Sys.readlink(list.files(file.path("/proc", pid, "fd"),
                                                    full.names = TRUE)))
    used <- c(sub(" \\(deleted\\)$", "", sub("^\\S+(\\s+\\S+){4}\\s+", "", maps)), fds)
    held <- held | paths %in% used
  }
  held
}

leftovers_before <- list(shm = shm_entries(), temp = temp_entries())

withr::defer({
  # Unreferenced shared matrices remove their segments when collected; a
  # second collection takes what only the finalizers of the first set free
  # (a sub-matrix's parent, the matrices a finalized object held).
  gc()
  gc()
  shm <- setdiff(shm_entries(), leftovers_before$shm)
  shm <- shm[!held_by_other_processes(shm)]
  temp <- setdiff(temp_entries(), leftovers_before$temp)
  if (length(shm) || length(temp)) {
    stop("the tests left behind ",
         paste(c(if (length(shm)) paste("shared memory:", paste(shm, collapse = ", ")),
                 if (length(temp)) paste("temporary files:", paste(basename(temp), collapse = ", "))),
               collapse = "; "),
         call. = FALSE)
  }
}, teardown_env())
