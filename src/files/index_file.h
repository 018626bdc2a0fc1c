// The index file and its record: whether the file at a path is the one its
// record describes, and whether the index library can map and search it
// safely. An IndexFile is opened once for all of it: the fingerprint and the
// checksum that the record keeps and the walk over the file's nodes read
// through one descriptor, which a handle then keeps open to notice a file
// written in place.
#ifndef TORVINEX_FILES_INDEX_FILE_H
#define TORVINEX_FILES_INDEX_FILE_H

#include "files/file_descriptor.h"
#include "files/index_file_walk.h"
#include "forest/node_layout.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace torvinex {

// The largest dimension an index may have. Every search keeps one node (16
// bytes and 4 per dimension) on the stack, and a build keeps three while it
// splits. Searches were measured to crash at 2,100,000 dimensions (not at
// 2,050,000) under an 8 MiB stack limit, on R's main thread and on a
// std::thread alike (glibc gives threads the limit's size), and at 600,000
// (not at 500,000) on a std::thread when the limit is unlimited (glibc then
// gives threads 2 MiB). 250,000 dimensions, a node of 1 MB, leaves half of
// the smaller stack free.
constexpr int kMaxIndexDimension = 250000;

// Refuses to build an index of more columns than kMaxIndexDimension.
void check_index_dimension(uint64_t n_dim);

// One version of a file: what a stat() of it tells apart. The checks of an
// index file (its structure, its checksum) are remembered per version, and a
// handle compares the version it loaded with the file before each search.
// The change time is part of a version because no one can set it: a file
// written in place and given back its modification time still looks changed.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};
  struct timespec changed = {0, 0};

  static FileVersion of(const struct stat& status);
  bool operator==(const FileVersion& other) const;
  bool operator!=(const FileVersion& other) const { return !(*this == other); }
  bool same_file(const FileVersion& other) const {
    return device == other.device && inode == other.inode;
  }
};

// What a record keeps to tell its index file from any other.
struct FileIdentity {
  std::string fingerprint;
  std::string checksum;  // empty when it was not computed
};

// An index file open for reading, with the version it had when opened.
class IndexFile {
 public:
  // Opens the file at `path`, refusing a path that cannot be opened or is not
  // a regular file.
  explicit IndexFile(const std::string& path);
  // The file that `descriptor` holds open, opened at `path` no earlier than
  // `opened_at`, with `status` read from the descriptor.
  IndexFile(const std::string& path, time_t opened_at, FileDescriptor descriptor,
            const struct stat& status);

  const std::string& path() const { return path_; }
  const FileVersion& version() const { return version_; }

  // 16 hex digits: a 64-bit FNV-1a hash of the library's metric code,
  // dimension and item count a record gives, the file's size, and its first
  // and last 64 KiB. Those hold the first items and, at the end, the copies
  // of the tree roots that every search starts from, so any rebuild changes
  // them; damage in between is left to the checksum and the walk.
  std::string fingerprint(int metric, int n_dim, int n_ref) const;
  // 16 hex digits: the XXH3 64-bit hash (seed 0) of every byte. A version
  // hashed once is remembered, so asking again for an unchanged file costs
  // nothing; `again` hashes the file anew all the same.
  std::string checksum(bool again) const;
  // The fingerprint as an index of `metric`, `n_dim` and `n_ref` items and,
  // when it is `recorded_fingerprint`, the checksum: what tells whether this
  // is the file a record describes. A file that another fingerprint already
  // tells apart is not hashed.
  FileIdentity identity(int metric, int n_dim, int n_ref, const std::string& recorded_fingerprint,
                        bool again) const;

  // Walks the file as an index of `metric` and `n_dim`, whose nodes are laid
  // out as `layout` (see walk_index_file()). A version found valid is
  // remembered with the library's metric and the dimension, so checking it
  // again unchanged skips the walk.
  IndexFileSummary structure(int metric, int n_dim, const NodeLayout& layout) const;
  // structure(), and the file must hold `expected_items` items.
  void check_structure(int metric, int n_dim, const NodeLayout& layout, int expected_items) const;

  // Refuses a file that cannot be mapped whole (memory or address space ran
  // out), before the index library maps it: its load() takes a failed
  // mapping for the nodes and reads them.
  void check_mappable() const;
  // Refuses a path that no longer names the version opened, once the index
  // library has loaded it: the library opened the path itself.
  void check_still_at_path() const;
  // Refuses a file changed since it was opened. Replacing the path (as a
  // rebuild does) changes nothing in the file that stays mapped, though it
  // changes the old file's change time as its last name goes: that alone is
  // not taken for a change.
  void check_unchanged() const;

  void close() { descriptor_.close(); }

 private:
  std::string path_;
  time_t opened_at_;      // before the version was read, for the checks it remembers
  FileVersion version_;   // set as the descriptor, which comes after it, is opened
  FileDescriptor descriptor_;
};

}  // namespace torvinex

#endif  // TORVINEX_FILES_INDEX_FILE_H
