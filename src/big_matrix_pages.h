// Resident pages of file-backed and shared big.matrix storage given back to
// the kernel after a pass over some of its rows.
#ifndef TORVINEX_BIG_MATRIX_PAGES_H
#define TORVINEX_BIG_MATRIX_PAGES_H

#include <Rcpp.h>

namespace torvinex {

// Drops this process's resident pages of rows `first`..`last` (1-based, of
// the matrix or sub-matrix behind `pointer`) when its storage is a shared
// mapping of a file or a shared memory segment, whose contents stay where
// they are and are read back on the next access. An in-memory or
// separated-column big.matrix is left as it is. Returns whether pages were
// given back.
bool release_big_matrix_rows(SEXP pointer, double first, double last);

}  // namespace torvinex

#endif  // TORVINEX_BIG_MATRIX_PAGES_H
