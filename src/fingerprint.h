// A cheap fingerprint of an index file, kept in its record so that a file
// replaced without its record, or a record edited or copied to another file,
// is noticed before the file is searched.
#ifndef TORVINEX_FINGERPRINT_H
#define TORVINEX_FINGERPRINT_H

#include <string>

namespace torvinex {

// 16 hex digits: a 64-bit FNV-1a hash of the metric code, dimension and item
// count the record gives, the file's size, and its first and last 64 KiB.
// Those hold the first items and, at the end, the copies of the tree roots
// that every search starts from, so any rebuild changes them; damage in
// between is left to the structural check.
std::string index_fingerprint(const std::string& path, int metric, int n_dim, int n_ref);

}  // namespace torvinex

#endif  // TORVINEX_FINGERPRINT_H
