// Room on the disk for files written through shared mappings: the outputs'
// blocks, and the index file's growth while it is built.
#include "files/disk_space.h"

#include "engine/failure.h"
#include "files/file_descriptor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace torvinex {
namespace {

std::atomic<DiskReservation*> active_reservation{nullptr};

// Moves a mapping's contents into anonymous memory of `new_size` bytes.
void* move_to_anonymous(void* address, size_t old_size, size_t new_size) {
  void* moved = ::mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
  if (moved == MAP_FAILED) return MAP_FAILED;
  std::memcpy(moved, address, old_size < new_size ? old_size : new_size);
  ::munmap(address, old_size);
  return moved;
}

constexpr const char* kOutputNoRoom =
    "No space left on the device for the %s (%s): none of its rows were written";

// A shared mapping of this process and the file it maps.
struct SharedMapping {
  uintptr_t start;
  uintptr_t end;
  uint64_t file_offset;
  std::string path;  // ends in " (deleted)" once the file was removed
};

// The shared mappings of files (shared memory included, as files of its own
// file system), from the kernel's list of this process's mappings.
std::vector<SharedMapping> shared_mappings() {
  std::vector<SharedMapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0, offset = 0;
    char permissions[8] = {0};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %n", &start, &end, permissions, &offset,
                    &path_at) < 4 ||
        permissions[3] != 's' || path_at <= 0 || line[path_at] != '/') {
      continue;
    }
    mappings.push_back(SharedMapping{start, end, offset, line.substr(path_at)});
  }
  return mappings;
}

const SharedMapping* mapping_of(const std::vector<SharedMapping>& mappings, const char* address,
                                uint64_t length) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(address);
  for (const SharedMapping& mapping : mappings) {
    if (first >= mapping.start && first + length <= mapping.end) return &mapping;
  }
  return nullptr;
}

// Allocates `length` bytes at `offset` of the file at `path`; false when the
// disk has no room. A file that cannot be opened (removed since it was
// mapped) is left to populate_pages(); file systems without fallocate cannot
// be checked ahead.
bool allocate_file_bytes(const std::string& path, uint64_t offset, uint64_t length,
                         bool& opened) {
  const FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  opened = file.is_open();
  if (!opened) return true;
  const int status = ::posix_fallocate(file.get(), static_cast<off_t>(offset),
                                       static_cast<off_t>(length));
  return status == 0 || status == EOPNOTSUPP || status == EINVAL;
}

// Faults in, writable, the shared pages under `length` bytes at `address`, as
// writing them would, but with an error in place of SIGBUS; false when they
// cannot all be stored. Kernels without MADV_POPULATE_WRITE cannot be checked
// ahead.
bool populate_pages(const char* address, uint64_t length) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + length;
  if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0) {
    return true;
  }
  return errno == EINVAL;
#else
  (void)address;
  (void)length;
  return true;
#endif
}

}  // namespace

void reserve_mapped_rows(const std::vector<const char*>& starts, uint64_t length,
                         const char* what) {
  const std::vector<SharedMapping> mappings = shared_mappings();
  for (const char* rows : starts) {
    const SharedMapping* mapping = mapping_of(mappings, rows, length);
    if (mapping == nullptr) continue;
    const uint64_t offset = mapping->file_offset + (reinterpret_cast<uintptr_t>(rows) - mapping->start);
    bool opened = false;
    bool stored = allocate_file_bytes(mapping->path, offset, length, opened);
    if (!opened) stored = populate_pages(rows, length);
    if (!stored) fail(kOutputNoRoom, what, mapping->path);
  }
}

DiskReservation::DiskReservation(const std::string& path, bool may_unwind)
    : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)),
      allocated_(0),
      may_unwind_(may_unwind),
      failed_(false) {
  if (descriptor_ < 0) {
    const int error = errno;
    throw LibraryFailure(format_text("Unable to open: %s (%d)", std::strerror(error), error));
  }
  active_reservation.store(this);
}

DiskReservation::~DiskReservation() {
  active_reservation.store(nullptr);
  ::close(descriptor_);
}

bool DiskReservation::allocate(uint64_t size) {
  if (size <= allocated_) return true;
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
    if (reservation->may_unwind()) throw DiskFull();
    reservation->mark_failed();
    void* moved = move_to_anonymous(address, old_size, new_size);
    if (moved == MAP_FAILED) throw MemoryFull(new_size);
    return moved;
  }
  // The library would keep the failure value as its nodes' address.
  void* moved = ::mremap(address, old_size, new_size, flags);
  if (moved == MAP_FAILED) throw MemoryFull(new_size);
  return moved;
}

}  // namespace torvinex
