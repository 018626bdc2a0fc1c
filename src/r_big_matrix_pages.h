// Resident pages of file-backed and shared big.matrix storage given back to
// the kernel after a pass over some of its rows.
#ifndef TORVINEX_R_BIG_MATRIX_PAGES_H
#define TORVINEX_R_BIG_MATRIX_PAGES_H

#include <Rcpp.h>

#include <utility>
#include <vector>

namespace torvinex {

// The storage behind a big.matrix's pointer (the whole matrix a sub-matrix
// views) when it is a shared mapping of a file or a shared memory segment,
// whose contents stay where they are and are read back on the next access
// (every column's segment of a separated one); none for an in-memory
// big.matrix, which is left as it is. The whole storage, not the rows a
// pass read: the kernel maps pages around each one touched, beyond the rows
// asked for.
class BigMatrixPages {
 public:
  // Read on the R thread; the matrix must outlive the object.
  explicit BigMatrixPages(SEXP pointer);

  // Whether there is storage whose pages can be given back.
  bool shared() const { return !segments_.empty(); }

  // Drops this process's resident pages of the storage; touches no R object,
  // so that a search may call it between passes of its threads. Returns
  // whether pages were given back.
  bool release() const;

 private:
  std::vector<std::pair<const char*, const char*>> segments_;
};

// BigMatrixPages(pointer).release(): gives back the pages of the big.matrix
// behind `pointer` now.
bool release_big_matrix_pages(SEXP pointer);

}  // namespace torvinex

#endif  // TORVINEX_R_BIG_MATRIX_PAGES_H
