// A cheap fingerprint of an index file and a checksum of all of it, both
// kept in its record: the fingerprint notices a file replaced without its
// record, or a record edited or copied to another file, on every open; the
// checksum notices damage anywhere in the file.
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

// 16 hex digits: the XXH3 64-bit hash (seed 0) of every byte of the file at
// `path`. A version of the file (see file_version.h) hashed once is
// remembered, so asking again for an unchanged file costs one fstat();
// `again` hashes the file anew all the same.
std::string cpp_file_checksum(std::string path, bool again);

}  // namespace torvinex

#endif  // TORVINEX_FINGERPRINT_H
