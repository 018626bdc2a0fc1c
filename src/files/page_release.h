// Pages of a shared file or memory mapping given back to the kernel, so that
// a pass over data bigger than memory keeps only the part it works on
// resident.
#ifndef TORVINEX_FILES_PAGE_RELEASE_H
#define TORVINEX_FILES_PAGE_RELEASE_H

namespace torvinex {

// Drops this process's pages of a shared mapping that lie wholly inside the
// bytes [begin, end). Pages of a shared mapping keep their contents in the
// file or segment and are read back on the next access; only ever call this
// on shared mappings (a private one would lose what was written). Returns
// false when the kernel refused.
bool release_shared_pages(const char* begin, const char* end);

}  // namespace torvinex

#endif  // TORVINEX_FILES_PAGE_RELEASE_H
