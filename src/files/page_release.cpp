// Pages of shared mappings and free heap memory given back to the kernel.
#include "files/page_release.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace torvinex {

bool release_shared_pages(const char* begin, const char* end) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) / page * page;
  if (first >= last) return true;
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
}

void ReadPagesRelease::read(const char* begin, const char* end, const char* lower,
                            const char* upper) {
  const uintptr_t window_begin = reinterpret_cast<uintptr_t>(begin) / window_bytes_ *
                                 window_bytes_;
  const uintptr_t window_end = (reinterpret_cast<uintptr_t>(end) + window_bytes_ - 1) /
                               window_bytes_ * window_bytes_;
  const char* first = std::max(lower, reinterpret_cast<const char*>(window_begin));
  const char* last = std::min(upper, reinterpret_cast<const char*>(window_end));
  if (first >= last) return;
  // Windows of one mapping less than a window apart join too: a page
  // between them is given back with them (its contents stay in the
  // mapping's file or segment) for one call in place of two. Windows of
  // two mappings never join, as what lies between them may be private.
  if (begin_ != nullptr && lower == lower_ && upper == upper_ && first <= end_ + window_bytes_ &&
      last + window_bytes_ >= begin_) {
    begin_ = std::min(begin_, first);
    end_ = std::max(end_, last);
  } else {
    flush();
    begin_ = first;
    end_ = last;
    lower_ = lower;
    upper_ = upper;
  }
  pending_ += static_cast<uint64_t>(last - first);
  if (pending_ >= pending_bytes_) flush();
}

void ReadPagesRelease::flush() {
  // Release whole pages: the windows lie on page boundaries but where the
  // mapping's bounds cut them. A mapping's last page is its own, however
  // little of it the storage takes; a page before its start is not.
  if (begin_ != nullptr) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t lowest = (reinterpret_cast<uintptr_t>(lower_) + page - 1) / page * page;
    const uintptr_t first =
        std::max(lowest, reinterpret_cast<uintptr_t>(begin_) / page * page);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(end_) + page - 1) / page * page;
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  begin_ = end_ = nullptr;
  pending_ = 0;
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void trim_heap_on_free() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace torvinex
