// The index file: its versions, fingerprint, checksum and structural check,
// each read once through the descriptor it was opened with.
#include "files/index_file.h"

#include "engine/failure.h"
#include "engine/interrupt.h"
#include "engine/metric.h"
#include "files/mapping.h"

#include <xxhash.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace torvinex {
namespace {

// A file changed in place keeps its size and time stamps when the change
// lands within the same tick of the file system's clock (2 s on some file
// systems), so only a file left unchanged at least that long before a check
// began may have the check's result remembered.
constexpr time_t kSettledSeconds = 2;

bool has_settled(const FileVersion& version, time_t check_began) {
  return version.changed.tv_sec + kSettledSeconds < check_began;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The results of a check for the latest few hundred keys (file versions with
// whatever else the check depends on) that passed it in this process.
template <typename Key, typename Result>
class RememberedChecks {
 public:
  bool find(const Key& key, Result& result) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.key == key) {
        result = entry.result;
        return true;
      }
    }
    return false;
  }

  void add(const Key& key, const Result& result) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.size() == kCapacity) entries_.pop_front();
    entries_.push_back(Entry{key, result});
  }

 private:
  struct Entry {
    Key key;
    Result result;
  };
  static constexpr size_t kCapacity = 256;
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

// One version of a file, walked for one of the library's metrics and a dimension.
struct WalkKey {
  FileVersion version;
  int library_metric;
  int n_dim;

  bool operator==(const WalkKey& other) const {
    return version == other.version && library_metric == other.library_metric &&
           n_dim == other.n_dim;
  }
};

RememberedChecks<WalkKey, IndexFileSummary>& walked_files() {
  static RememberedChecks<WalkKey, IndexFileSummary> files;
  return files;
}

RememberedChecks<FileVersion, std::string>& hashed_files() {
  static RememberedChecks<FileVersion, std::string> files;
  return files;
}

// The code of the library's metric that stores and searches `metric`.
int library_code(int metric) { return Metric::from_code(metric).library_kind(); }

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
constexpr size_t kEndBytes = 64 * 1024;

class Fnv1a {
 public:
  void add(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      state_ = (state_ ^ bytes[i]) * kFnvPrime;
    }
  }

  // Adds the eight bytes of `value`, least significant first, so that the
  // fingerprint does not depend on the machine's byte order.
  void add_number(int64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
    }
    add(bytes, sizeof(bytes));
  }

  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = kFnvOffsetBasis;
};

std::string hex_digits(uint64_t value) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016" PRIx64, value);
  return hex;
}

// Reading in pieces of a few MiB hashes at the speed of memory for a file in
// the page cache, and a file truncated meanwhile gives an error where a
// mapping of it would kill the process.
constexpr size_t kChecksumPiece = 4 * 1024 * 1024;

struct HashStateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

uint64_t hash_whole_file(const FileDescriptor& file, const std::string& path, size_t size) {
  std::unique_ptr<XXH3_state_t, HashStateDeleter> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR) {
    fail("cannot start the checksum of %s", path);
  }
  std::vector<unsigned char> piece(std::min(size, kChecksumPiece));
  for (size_t done = 0; done < size;) {
    const size_t count = std::min(piece.size(), size - done);
    read_index_file(file, path, static_cast<off_t>(done), count, piece.data());
    if (XXH3_64bits_update(state.get(), piece.data(), count) == XXH_ERROR) {
      fail("cannot compute the checksum of %s", path);
    }
    done += count;
    poll_user_interrupt();
  }
  return XXH3_64bits_digest(state.get());
}

// Opens the index file at `path` and sets `version` to the version opened.
FileDescriptor open_version(const std::string& path, FileVersion& version) {
  struct stat status;
  FileDescriptor file = open_index_file(path, status);
  version = FileVersion::of(status);
  return file;
}

}  // namespace

FileVersion FileVersion::of(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = status.st_size;
  version.modified = status.st_mtim;
  version.changed = status.st_ctim;
  return version;
}

bool FileVersion::operator==(const FileVersion& other) const {
  return same_file(other) && size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

IndexFile::IndexFile(const std::string& path)
    : path_(path), opened_at_(std::time(nullptr)), descriptor_(open_version(path, version_)) {}

IndexFile::IndexFile(const std::string& path, time_t opened_at, FileDescriptor descriptor,
                     const struct stat& status)
    : path_(path),
      opened_at_(opened_at),
      version_(FileVersion::of(status)),
      descriptor_(std::move(descriptor)) {}

std::string IndexFile::fingerprint(int metric, int n_dim, int n_ref) const {
  const size_t size = static_cast<size_t>(version_.size);
  const size_t end_bytes = std::min(size, kEndBytes);

  Fnv1a hash;
  for (int64_t value : {int64_t{library_code(metric)}, int64_t{n_dim}, int64_t{n_ref},
                        static_cast<int64_t>(size)}) {
    hash.add_number(value);
  }
  std::vector<unsigned char> buffer(end_bytes);
  read_index_file(descriptor_, path_, 0, end_bytes, buffer.data());
  hash.add(buffer.data(), end_bytes);
  read_index_file(descriptor_, path_, static_cast<off_t>(size - end_bytes), end_bytes,
                  buffer.data());
  hash.add(buffer.data(), end_bytes);

  return hex_digits(hash.value());
}

std::string IndexFile::checksum(bool again) const {
  std::string checksum;
  if (!again && hashed_files().find(version_, checksum)) return checksum;
  checksum = hex_digits(hash_whole_file(descriptor_, path_, static_cast<size_t>(version_.size)));
  if (has_settled(version_, opened_at_)) hashed_files().add(version_, checksum);
  return checksum;
}

FileIdentity IndexFile::identity(int metric, int n_dim, int n_ref,
                                 const std::string& recorded_fingerprint, bool again) const {
  FileIdentity found{fingerprint(metric, n_dim, n_ref), ""};
  if (found.fingerprint == recorded_fingerprint) found.checksum = checksum(again);
  return found;
}

IndexFileSummary IndexFile::structure(int metric, int n_dim, const NodeLayout& layout) const {
  if (n_dim < 1 || n_dim > kMaxIndexDimension) {
    fail("`n_dim` must be between 1 and %d, the largest dimension the index library can "
               "search (it is %d)",
               kMaxIndexDimension, n_dim);
  }
  const WalkKey key{version_, library_code(metric), n_dim};
  IndexFileSummary summary;
  if (walked_files().find(key, summary)) return summary;
  summary = walk_index_file(path_, layout, n_dim, descriptor_, static_cast<size_t>(version_.size));
  if (has_settled(version_, opened_at_)) walked_files().add(key, summary);
  return summary;
}

void IndexFile::check_structure(int metric, int n_dim, const NodeLayout& layout,
                                int expected_items) const {
  const IndexFileSummary summary = structure(metric, n_dim, layout);
  if (summary.n_items != expected_items) {
    fail("the index file %s has an item count of %d, not the %d expected; it was "
               "replaced, or the item count given for it is wrong",
               path_, summary.n_items, expected_items);
  }
}

void IndexFile::check_mappable() const {
  const ReadOnlyMapping trial(descriptor_.get(), static_cast<size_t>(version_.size));
  if (!trial.mapped()) {
    fail("Not enough memory to map the index file %s (%s); free memory (or raise the "
         "address space limit) and open it again",
         path_, std::strerror(trial.error()));
  }
}

void IndexFile::check_still_at_path() const {
  struct stat status;
  if (::stat(path_.c_str(), &status) != 0 || FileVersion::of(status) != version_) {
    fail("the index file %s changed while it was loaded; open it again with annoy_open()",
               path_);
  }
}

void IndexFile::check_unchanged() const {
  struct stat status;
  if (::fstat(descriptor_.get(), &status) != 0) {
    fail("cannot read the state of the index file %s: %s", path_, std::strerror(errno));
  }
  FileVersion now = FileVersion::of(status);
  if (status.st_nlink == 0) now.changed = version_.changed;
  if (now != version_) {
    fail("the index file %s changed after this handle opened it (it was written in "
               "place); open it again with annoy_open()",
               path_);
  }
}

void check_index_dimension(uint64_t n_dim) {
  if (n_dim > static_cast<uint64_t>(kMaxIndexDimension)) {
    fail("Reference matrix has %llu columns; the index library can search at most %d",
               static_cast<unsigned long long>(n_dim), kMaxIndexDimension);
  }
}

}  // namespace torvinex
