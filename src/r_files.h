// The routine bodies that hand the file layer's results to R: locks as
// external pointers, records as raw vectors, and what an index file holds.
#ifndef TORVINEX_R_FILES_H
#define TORVINEX_R_FILES_H

#include "r_errors.h"

#include <string>

namespace torvinex {

// Locks the file at `path` (see lock_file()) and returns an external pointer
// that holds the lock until cpp_unlock_file() or its finalizer closes the
// file, or NULL when a shared lock was skipped.
SEXP cpp_lock_file(std::string path, bool exclusive);

// Releases a lock from cpp_lock_file(); FALSE when it was already released
// (or was skipped). With `remove`, the lock file is removed first, when the
// path still names it (see remove_lock_file()).
bool cpp_unlock_file(SEXP lock, std::string path, bool remove);

// The bytes of the record at `path` (see read_record_file()).
Rcpp::RawVector cpp_read_record_file(std::string path, double max_bytes);

// The fingerprint and the checksum of the file at `path`; its identity
// against a record's fingerprint (see IndexFile::identity()); and
// list(n_items, n_trees, fingerprint, checksum) of a valid index file, for
// adopting it.
std::string index_fingerprint(const std::string& path, int metric, int n_dim, int n_ref);
std::string cpp_file_checksum(std::string path, bool again);
Rcpp::List cpp_index_identity(std::string path, int metric, int n_ref, int n_dim,
                              std::string fingerprint, bool again);
Rcpp::List cpp_inspect_index_file(std::string path, int metric, int n_dim);

}  // namespace torvinex

#endif  // TORVINEX_R_FILES_H
