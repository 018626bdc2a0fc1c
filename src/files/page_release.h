// Pages given back to the kernel: those of a shared file or memory mapping,
// so that a pass over data bigger than memory keeps only the part it works on
// resident, and the free memory of the heap, so that what a finished step
// freed is not counted against the next.
#ifndef TORVINEX_FILES_PAGE_RELEASE_H
#define TORVINEX_FILES_PAGE_RELEASE_H

#include <cstdint>

namespace torvinex {

// Drops this process's pages of a shared mapping that lie wholly inside the
// bytes [begin, end). Pages of a shared mapping keep their contents in the
// file or segment and are read back on the next access; only ever call this
// on shared mappings (a private one would lose what was written). Returns
// false when the kernel refused.
bool release_shared_pages(const char* begin, const char* end);

// Gives back, a few calls at a time, the pages of shared mappings that reads
// of some of their ranges left resident: each range read widened to the
// windows of `window_bytes` (aligned to their size) that the kernel maps
// around a page a read faults in, within the bounds of its mapping, and
// ranges of one mapping less than a window apart joined into one release.
// What is pending is released once the windows pending reach
// `pending_bytes`, and on destruction.
class ReadPagesRelease {
 public:
  ReadPagesRelease(uint64_t window_bytes, uint64_t pending_bytes)
      : window_bytes_(window_bytes), pending_bytes_(pending_bytes) {}
  ReadPagesRelease(const ReadPagesRelease&) = delete;
  ReadPagesRelease& operator=(const ReadPagesRelease&) = delete;
  ~ReadPagesRelease() { flush(); }

  // Notes that the bytes [begin, end) of the shared mapping [lower, upper)
  // were read.
  void read(const char* begin, const char* end, const char* lower, const char* upper);
  // Gives back the pages of the windows pending now.
  void flush();

 private:
  uintptr_t window_bytes_;
  uint64_t pending_bytes_;
  uint64_t pending_ = 0;  // bytes of the windows noted since the last release
  const char* begin_ = nullptr;  // the joined windows to release
  const char* end_ = nullptr;
  const char* lower_ = nullptr;  // the bounds of their mapping
  const char* upper_ = nullptr;
};

// Returns the free memory of every heap arena to the kernel (the allocator
// keeps memory freed by the threads of a build for later allocations, and
// this process's resident size with it). Does nothing where the C library
// cannot.
void release_free_heap();

// Has the allocator give memory back to the kernel as soon as 128 KB at the
// top of an arena is free, for the rest of the process: after large frees
// it would otherwise raise that threshold as far as 64 MB, which each
// thread's arena then keeps resident and release_free_heap() cannot return.
void trim_heap_on_free();

}  // namespace torvinex

#endif  // TORVINEX_FILES_PAGE_RELEASE_H
