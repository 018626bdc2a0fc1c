// Advisory locks (flock) on the lock file beside an index, which serialise
// the builds of one path and let readers see its file and record as a pair.
#ifndef TORVINEX_FILE_LOCK_H
#define TORVINEX_FILE_LOCK_H

#include <Rcpp.h>

#include <string>

namespace torvinex {

// Locks the file at `path` (created when missing), shared or exclusive,
// waiting while another process holds a conflicting lock and answering
// interrupts meanwhile. Only a regular file is locked: a symbolic link (never
// followed, so a dangling one cannot create a file elsewhere), a FIFO or a
// device is refused. A lock file removed or replaced while this process
// waited for it is opened again, so the lock held is always the one on the
// file the path names. Returns an external pointer that holds the lock until
// cpp_unlock_file() or its finalizer closes the file. A shared lock whose
// file is missing or cannot be opened or locked (a read-only directory, a
// file system without locks) is skipped: NULL is returned.
SEXP cpp_lock_file(std::string path, bool exclusive);

// Releases a lock from cpp_lock_file(); FALSE when it was already released
// (or was skipped). With `remove`, the lock file is removed first, when the
// path still names it: a process waiting for it then opens the path anew.
bool cpp_unlock_file(SEXP lock, std::string path, bool remove);

}  // namespace torvinex

#endif  // TORVINEX_FILE_LOCK_H
