// Resident pages of shared big.matrix storage given back to the kernel.
#include "r_big_matrix_pages.h"

#include "files/page_release.h"
#include "r_matrix_access.h"

#include <bigmemory/BigMatrix.h>

#include <cstdint>

namespace torvinex {

BigMatrixPages::BigMatrixPages(SEXP pointer) {
  BigMatrix& matrix = big_matrix_at(pointer, "x");
  // Shared memory and file-backed matrices are shared mappings; an in-memory
  // one is private memory, whose pages would come back as zeros.
  if (!matrix.shared()) return;
  const uint64_t element_bytes = with_element_type(
      matrix.matrix_type(),
      [](auto tag) -> uint64_t { return sizeof(typename decltype(tag)::type); },
      [] { Rcpp::stop("the big.matrix stores no numbers"); });
  const uint64_t column_bytes = static_cast<uint64_t>(matrix.total_rows()) * element_bytes;
  const uint64_t columns = static_cast<uint64_t>(matrix.total_columns());
  // Separated columns are one segment each.
  if (matrix.separated_columns()) {
    char* const* segments = static_cast<char* const*>(matrix.matrix());
    for (uint64_t j = 0; j < columns; ++j) {
      segments_.emplace_back(segments[j], segments[j] + column_bytes);
    }
    return;
  }
  const char* storage = static_cast<const char*>(matrix.matrix());
  segments_.emplace_back(storage, storage + columns * column_bytes);
}

bool BigMatrixPages::release() const {
  if (!shared()) return false;
  bool released = true;
  for (const auto& segment : segments_) {
    released = release_shared_pages(segment.first, segment.second) && released;
  }
  return released;
}

bool release_big_matrix_pages(SEXP pointer) { return BigMatrixPages(pointer).release(); }

}  // namespace torvinex
