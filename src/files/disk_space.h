// Room on the disk for the files the package writes through shared mappings,
// where a page that cannot be stored kills the process with SIGBUS.
//
// Outputs: a search or refinement writes its results into outputs that may
// be mapped from a file (or from shared memory); their blocks are allocated
// before the first row is written, so that a full disk is an error.
//
// The index file while it is built. The index library
// builds through a shared mapping of a file that it grows as nodes are added;
// on a full disk, writing a page of such a sparse file kills the process with
// SIGBUS. The library's calls that grow the file and its mapping resolve to
// the functions below (declared in the namespace that encloses the library's
// code), which allocate the file's new blocks before they are mapped. When
// the disk has no room, a build that can unwind is stopped with DiskFull; a
// multi-threaded one, whose threads cannot be unwound, carries on in
// anonymous memory and is reported as failed when it ends.
#ifndef TORVINEX_FILES_DISK_SPACE_H
#define TORVINEX_FILES_DISK_SPACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvinex {

// Allocates, in the files they map, the `length` bytes at each of `starts`
// that lie in a shared mapping of a file (shared memory included): the
// storage that rows about to be written through the mapping take. When there
// is no room, stops with an error naming the output as `what` and its file,
// and saying that none of its rows were written.
void reserve_mapped_rows(const std::vector<const char*>& starts, uint64_t length,
                         const char* what);

class DiskFull : public std::runtime_error {
 public:
  DiskFull() : std::runtime_error("No space left on the device for the index file") {}
};

// The index file's mapping could not grow to `size` bytes: the address
// space or memory ran out. Thrown where the library would go on with a
// failed mapping as its nodes' address; workers unwind from it too.
class MemoryFull : public std::runtime_error {
 public:
  explicit MemoryFull(size_t size)
      : std::runtime_error("Not enough memory to grow the index file to " +
                           std::to_string(size) +
                           " bytes as it is built; free memory (or raise the address space "
                           "limit) and build again") {}
};

// The file being built, from creation to the end of the build. Creating one
// creates the file (readable by everyone the umask allows, as other files of
// the user) and makes it the target of the library's file growth; only one
// build runs at a time in a process.
class DiskReservation {
 public:
  DiskReservation(const std::string& path, bool may_unwind);
  ~DiskReservation();
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;

  // Allocates the file's blocks up to `size` bytes; false when the disk has no room.
  bool allocate(uint64_t size);
  bool failed() const { return failed_; }
  void mark_failed() { failed_ = true; }
  bool may_unwind() const { return may_unwind_; }

 private:
  int descriptor_;
  uint64_t allocated_;
  bool may_unwind_;
  bool failed_;
};

// Free bytes for an unprivileged user on the file system holding `directory`,
// or -1 when it cannot be told.
double free_disk_bytes(const std::string& directory);

// The library's file growth, routed through the active reservation.
int ftruncate(int descriptor, off_t length);
void* mremap(void* address, size_t old_size, size_t new_size, int flags);

}  // namespace torvinex

#endif  // TORVINEX_FILES_DISK_SPACE_H
