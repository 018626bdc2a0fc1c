// Pages given back to the kernel: those of a shared file or memory mapping,
// so that a pass over data bigger than memory keeps only the part it works on
// resident, and the free memory of the heap, so that what a finished step
// freed is not counted against the next.
#ifndef TORVINEX_FILES_PAGE_RELEASE_H
#define TORVINEX_FILES_PAGE_RELEASE_H

namespace torvinex {

// Drops this process's pages of a shared mapping that lie wholly inside the
// bytes [begin, end). Pages of a shared mapping keep their contents in the
// file or segment and are read back on the next access; only ever call this
// on shared mappings (a private one would lose what was written). Returns
// false when the kernel refused.
bool release_shared_pages(const char* begin, const char* end);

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
