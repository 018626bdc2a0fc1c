// Read-only shared mappings of files.
#include "files/mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace torvinex {

// Owns one mmap() region from creation to munmap(). A null address_ means that nothing is held,
// and moves empty their source, so a region is unmapped once.
ReadOnlyMapping::ReadOnlyMapping(int descriptor, size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
  if (address == MAP_FAILED) {
    // address_ stays null here, so the destructor unmaps nothing. A size of 0 also ends here, as
    // mmap() refuses it.
    error_ = errno;
    return;
  }
  address_ = address;
  size_ = size;
}

ReadOnlyMapping::~ReadOnlyMapping() { unmap(); }

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      error_(other.error_) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    // Overwriting address_ first would lose the old region's only pointer.
    unmap();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
    error_ = other.error_;
  }
  return *this;
}

void ReadOnlyMapping::unmap() {
  if (address_ != nullptr) ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

}  // namespace torvinex
