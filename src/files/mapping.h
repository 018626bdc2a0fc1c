// The one mapping type: a read-only shared mapping of an open file.
#ifndef TORVINEX_FILES_MAPPING_H
#define TORVINEX_FILES_MAPPING_H

#include <cstddef>

namespace torvinex {

// The first `size` bytes of a file mapped read-only and shared, unmapped
// when destroyed or replaced. The mapping outlives the descriptor it was
// made from.
class ReadOnlyMapping {
 public:
  ReadOnlyMapping() = default;
  // Maps `size` bytes of the file open as `descriptor`; when mmap() fails,
  // mapped() is false and error() its errno.
  ReadOnlyMapping(int descriptor, size_t size);
  ~ReadOnlyMapping();
  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;

  bool mapped() const { return address_ != nullptr; }
  int error() const { return error_; }
  const void* address() const { return address_; }
  size_t size() const { return size_; }

 private:
  void unmap();

  void* address_ = nullptr;
  size_t size_ = 0;
  int error_ = 0;
};

}  // namespace torvinex

#endif  // TORVINEX_FILES_MAPPING_H
