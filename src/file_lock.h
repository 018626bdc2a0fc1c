// Advisory locks (flock) on the lock file beside an index, which serialise
// the builds of one path and let readers see its file and record as a pair.
#ifndef TORVINEX_FILE_LOCK_H
#define TORVINEX_FILE_LOCK_H

#include <Rcpp.h>

#include <string>

namespace torvinex {

// Locks the file at `path` (created when missing), shared or exclusive,
// waiting while another process holds a conflicting lock and answering
// interrupts meanwhile. Returns an external pointer that holds the lock until
// cpp_unlock_file() or its finalizer closes the file. A shared lock whose
// file cannot be opened or locked (a read-only directory, a file system
// without locks) is skipped: NULL is returned.
SEXP cpp_lock_file(std::string path, bool exclusive);

// Releases a lock from cpp_lock_file(); FALSE when it was already released
// (or was skipped).
bool cpp_unlock_file(SEXP lock);

}  // namespace torvinex

#endif  // TORVINEX_FILE_LOCK_H
