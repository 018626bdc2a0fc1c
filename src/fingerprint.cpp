#include "fingerprint.h"

#include "file_descriptor.h"

#include <algorithm>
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

}  // namespace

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
  read_index_file(file, path, static_cast<off_t>(size - end_bytes), end_bytes, buffer.data());
  hash.add(buffer.data(), end_bytes);

  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016" PRIx64, hash.value());
  return hex;
}

}  // namespace torvinex
