// Pages of shared mappings given back to the kernel.
#include "files/page_release.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace torvinex {

bool release_shared_pages(const char* mapping_begin, const char* mapping_end, const char* begin,
                          const char* end) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto down = [page](const char* p) { return reinterpret_cast<uintptr_t>(p) / page * page; };
  const auto up = [page](const char* p) {
    return (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  };
  const uintptr_t first = std::max(down(begin), up(mapping_begin));
  const uintptr_t last = std::min(up(end), down(mapping_end));
  if (first >= last) return true;
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
}

}  // namespace torvinex
