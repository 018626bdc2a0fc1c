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

bool release_big_matrix_rows(SEXP pointer, double first, double last) {
  BigMatrix& matrix = big_matrix_at(pointer, "x");
  // Shared memory and file-backed matrices are shared mappings; an in-memory
  // one is private memory, whose pages would come back as zeros.
  if (!matrix.shared() || matrix.separated_columns()) return false;
  if (!(first >= 1 && last >= first && last <= static_cast<double>(matrix.nrow()))) {
    Rcpp::stop("rows %.0f to %.0f are not rows of the big.matrix", first, last);
  }
  const size_t bytes = element_bytes(matrix.matrix_type());
  const uint64_t total_rows = static_cast<uint64_t>(matrix.total_rows());
  const char* storage = static_cast<const char*>(matrix.matrix());
  const char* storage_end =
      storage + total_rows * static_cast<uint64_t>(matrix.total_columns()) * bytes;
  const uint64_t row_begin = static_cast<uint64_t>(matrix.row_offset()) +
                             static_cast<uint64_t>(first) - 1;
  const uint64_t row_end = static_cast<uint64_t>(matrix.row_offset()) +
                           static_cast<uint64_t>(last);
  bool released = true;
  for (uint64_t col = 0; col < static_cast<uint64_t>(matrix.ncol()); ++col) {
    const uint64_t column = (static_cast<uint64_t>(matrix.col_offset()) + col) * total_rows;
    released = release_shared_pages(storage, storage_end, storage + (column + row_begin) * bytes,
                                    storage + (column + row_end) * bytes) && released;
  }
  return released;
}

}  // namespace torvinex
