// Resident pages of shared big.matrix storage given back to the kernel.
#include "big_matrix_pages.h"

#include "files/page_release.h"
#include "matrix_access.h"

#include <bigmemory/BigMatrix.h>

#include <cstdint>

namespace torvinex {

bool release_big_matrix_pages(SEXP pointer) {
  BigMatrix& matrix = big_matrix_at(pointer, "x");
  // Shared memory and file-backed matrices are shared mappings; an in-memory
  // one is private memory, whose pages would come back as zeros.
  if (!matrix.shared()) return false;
  const uint64_t element_bytes = with_element_type(
      matrix.matrix_type(),
      [](auto tag) -> uint64_t { return sizeof(typename decltype(tag)::type); },
      [] { Rcpp::stop("the big.matrix stores no numbers"); });
  const uint64_t column_bytes = static_cast<uint64_t>(matrix.total_rows()) * element_bytes;
  const uint64_t columns = static_cast<uint64_t>(matrix.total_columns());
  // Separated columns are one segment each.
  if (matrix.separated_columns()) {
    char* const* segments = static_cast<char* const*>(matrix.matrix());
    bool released = true;
    for (uint64_t j = 0; j < columns; ++j) {
      released = release_shared_pages(segments[j], segments[j] + column_bytes) && released;
    }
    return released;
  }
  const char* storage = static_cast<const char*>(matrix.matrix());
  return release_shared_pages(storage, storage + columns * column_bytes);
}

}  // namespace torvinex
