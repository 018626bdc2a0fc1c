/*
 * Computes two hashes of an index file, both returned as hex text. The checksum reads the whole
 * file in pieces and keeps its result per file version, so a repeated request can be answered from
 * memory. The fingerprint mixes four numbers with the two ends of the file and is computed anew on
 * each call. Both take the size from the status of the descriptor they read, not from a second
 * look at the path.
 */
#include "fingerprint.h"

#include "file_descriptor.h"
#include "file_version.h"
#include "torvinex.h"

#include <xxhash.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace torvinex {
namespace {

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
constexpr size_t kEndBytes = 64 * 1024;

class Fnv1a {
 public:
  // The state carries over between calls, so only the sequence of bytes matters and not how it is
  // split into calls. The product wraps modulo 2^64, as the hash requires.
  void add(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      state_ = (state_ ^ bytes[i]) * kFnvPrime;
    }
  }

  // Adds the eight bytes of `value`, least significant first, so that the
  // fingerprint does not depend on the machine's byte order.
  void add_number(int64_t value) {
    // The value is made unsigned before the shift, so negative numbers have defined bytes too. For
    // example, 258 gives 2, 1 and then six zeros.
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
  // Sixteen digits and the terminating zero. Padding keeps the length fixed: 255 becomes
  // 00000000000000ff, and parse_fingerprint() refuses any other length.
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
  // The owner frees the state on every way out, including an error thrown by a read.
  std::unique_ptr<XXH3_state_t, HashStateDeleter> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR) {
    Rcpp::stop("cannot start the checksum of %s", path);
  }
  std::vector<unsigned char> piece(std::min(size, kChecksumPiece));
  for (size_t done = 0; done < size;) {
    // The last piece may be shorter: a file of 10 MiB is hashed as 4, 4 and 2 MiB. An empty file
    // skips the loop and gets the digest of no bytes.
    const size_t count = std::min(piece.size(), size - done);
    read_index_file(file, path, static_cast<off_t>(done), count, piece.data());
    if (XXH3_64bits_update(state.get(), piece.data(), count) == XXH_ERROR) {
      Rcpp::stop("cannot compute the checksum of %s", path);
    }
    done += count;
    poll_user_interrupt();
  }
  return XXH3_64bits_digest(state.get());
}

// One table for the whole process, created on the first call.
RememberedChecks<FileVersion, std::string>& hashed_files() {
  static RememberedChecks<FileVersion, std::string> files;
  return files;
}

}  // namespace

std::string cpp_file_checksum(std::string path, bool again) {
  // Taken before the file is opened, so that has_settled() measures from a moment before any byte
  // was read. A file changed too recently is still hashed, but its result is not kept.
  const time_t began = std::time(nullptr);
  struct stat status;
  const FileDescriptor file = open_index_file(path, status);
  const FileVersion version = FileVersion::of(status);
  std::string checksum;
  if (!again && hashed_files().find(version, checksum)) return checksum;
  checksum = hex_digits(hash_whole_file(file, path, static_cast<size_t>(status.st_size)));
  if (has_settled(status, began)) hashed_files().add(version, checksum);
  return checksum;
}

std::string index_fingerprint(const std::string& path, int metric, int n_dim, int n_ref) {
  struct stat status;
  const FileDescriptor file = open_index_file(path, status);
  const size_t size = static_cast<size_t>(status.st_size);
  const size_t end_bytes = std::min(size, kEndBytes);

  Fnv1a hash;
  for (int64_t value : {int64_t{metric}, int64_t{n_dim}, int64_t{n_ref},
                        static_cast<int64_t>(size)}) {
    hash.add_number(value);
  }
  std::vector<unsigned char> buffer(end_bytes);
  read_index_file(file, path, 0, end_bytes, buffer.data());
  hash.add(buffer.data(), end_bytes);
  // The two ends overlap in a file under 128 KiB: at 100 KiB the second read starts at 36 KiB. A
  // file of at most 64 KiB is hashed whole, twice.
  read_index_file(file, path, static_cast<off_t>(size - end_bytes), end_bytes, buffer.data());
  hash.add(buffer.data(), end_bytes);

  return hex_digits(hash.value());
}

}  // namespace torvinex
