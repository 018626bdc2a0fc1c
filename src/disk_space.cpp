/*
 * Claims disk blocks for a growing file before they are written through a mapping, where a full
 * disk would raise a signal instead of returning an error. A live DiskReservation registers itself
 * in one process-wide pointer, which the ftruncate and mremap defined here consult before they
 * call the system's own. The pointer holds a single reservation, so two must not overlap.
 */
#include "disk_space.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace torvinex {
namespace {

std::atomic<DiskReservation*> active_reservation{nullptr};

// Moves a mapping's contents into anonymous memory of `new_size` bytes.
void* move_to_anonymous(void* address, size_t old_size, size_t new_size) {
  void* moved = ::mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
  // The old mapping is still intact at this point, so a failed mmap loses no data.
  if (moved == MAP_FAILED) return MAP_FAILED;
  std::memcpy(moved, address, old_size < new_size ? old_size : new_size);
  ::munmap(address, old_size);
  return moved;
}

}  // namespace

DiskReservation::DiskReservation(const std::string& path, bool may_unwind)
    : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)),
      allocated_(0),
      may_unwind_(may_unwind),
      failed_(false) {
  if (descriptor_ < 0) {
    const int error = errno;
    throw std::runtime_error(std::string("Unable to open: ") + std::strerror(error) + " (" +
                             std::to_string(error) + ")");
  }
  active_reservation.store(this);
}

DiskReservation::~DiskReservation() {
  // Unregistered before the close, so that a later call does not allocate through a closed
  // descriptor.
  active_reservation.store(nullptr);
  ::close(descriptor_);
}

bool DiskReservation::allocate(uint64_t size) {
  if (size <= allocated_) return true;
  // The error comes back as the result, not in errno. Growing from 4096 to 10000 bytes asks for
  // 5904 bytes at offset 4096.
  const int status = ::posix_fallocate(descriptor_, static_cast<off_t>(allocated_),
                                       static_cast<off_t>(size - allocated_));
  // File systems without fallocate cannot be checked ahead; their growth is left as it was.
  if (status != 0 && status != EOPNOTSUPP && status != EINVAL) return false;
  allocated_ = size;
  return true;
}

double free_disk_bytes(const std::string& directory) {
  struct statvfs status;
  if (::statvfs(directory.c_str(), &status) != 0) return -1;
  return static_cast<double>(status.f_bavail) * static_cast<double>(status.f_frsize);
}

int ftruncate(int descriptor, off_t length) {
  DiskReservation* reservation = active_reservation.load();
  if (reservation != nullptr) {
    // Once marked failed, the contents live in anonymous memory, so the file is left alone and the
    // caller is told it succeeded.
    if (reservation->failed()) return 0;
    if (!reservation->allocate(static_cast<uint64_t>(length))) {
      errno = ENOSPC;
      return -1;
    }
  }
  return ::ftruncate(descriptor, length);
}

void* mremap(void* address, size_t old_size, size_t new_size, int flags) {
  DiskReservation* reservation = active_reservation.load();
  if (reservation != nullptr && new_size > old_size && !reservation->failed() &&
      !reservation->allocate(new_size)) {
    // Throwing leaves the old mapping in place; a caller that cannot be unwound gets its data
    // moved to memory and carries on.
    if (reservation->may_unwind()) throw DiskFull();
    reservation->mark_failed();
    return move_to_anonymous(address, old_size, new_size);
  }
  return ::mremap(address, old_size, new_size, flags);
}

}  // namespace torvinex
