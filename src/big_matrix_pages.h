// Resident pages of file-backed and shared big.matrix storage given back to
// the kernel after a pass over some of its rows.
#ifndef TORVINEX_BIG_MATRIX_PAGES_H
#define TORVINEX_BIG_MATRIX_PAGES_H

#include <Rcpp.h>

namespace torvinex {

// Drops this process's resident pages of the storage behind `pointer` (the
// whole matrix a sub-matrix views) when it is a shared mapping of a file or
// a shared memory segment, whose contents stay where they are and are read
// back on the next access (every column's segment of a separated one). The
// whole storage, not the rows a pass read: the kernel maps pages around each
// one touched, beyond the rows asked for. An in-memory big.matrix is left as
// it is. Returns whether pages were given back.
bool release_big_matrix_pages(SEXP pointer);

}  // namespace torvinex

#endif  // TORVINEX_BIG_MATRIX_PAGES_H
