// Resident pages of shared big.matrix storage given back to the kernel.
#include "big_matrix_pages.h"

#include "files/page_release.h"
#include "matrix_access.h"

#include <bigmemory/BigMatrix.h>

#include <cstdint>

namespace torvinex {

namespace {

// Bytes of one element of a big.matrix of element type code `type`.
size_t element_bytes(int type) {
  switch (type) {
    case kBigMatrixChar:
    case kBigMatrixRaw:
      return 1;
    case kBigMatrixShort:
      return 2;
    case kBigMatrixInteger:
    case kBigMatrixFloat:
      return 4;
    case kBigMatrixDouble:
      return 8;
    default:
      Rcpp::stop("unknown big.matrix element type %d", type);
  }
}

}  // namespace

bool release_big_matrix_pages(SEXP pointer) {
  BigMatrix& matrix = big_matrix_at(pointer, "x");
  // Shared memory and file-backed matrices are shared mappings; an in-memory
  // one is private memory, whose pages would come back as zeros.
  if (!matrix.shared() || matrix.separated_columns()) return false;
  const uint64_t bytes = static_cast<uint64_t>(matrix.total_rows()) *
                         static_cast<uint64_t>(matrix.total_columns()) *
                         element_bytes(matrix.matrix_type());
  const char* storage = static_cast<const char*>(matrix.matrix());
  return release_shared_pages(storage, storage + bytes);
}

}  // namespace torvinex
