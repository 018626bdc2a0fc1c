// The shape that every matrix a build or a search reads must have, whether
// a big.matrix or an FBM: rows and columns that the index's 32-bit item
// numbers and dimension can address.
#ifndef TORVINEX_R_MATRIX_SHAPE_H
#define TORVINEX_R_MATRIX_SHAPE_H

#include "r_errors.h"

#include <cstdint>

namespace torvinex {

// Refuses a matrix with no rows or columns, or with more of either than the
// index's 32-bit item identifiers and dimension can address.
inline void check_matrix_shape(uint64_t n_rows, uint64_t n_cols, const char* label) {
  constexpr uint64_t kLimit = 0x80000000ULL;
  if (n_rows == 0 || n_cols == 0) {
    Rcpp::stop("%s must contain at least one row and one column", label);
  }
  if (n_rows >= kLimit) Rcpp::stop("%s has too many rows for the Annoy backend", label);
  if (n_cols >= kLimit) Rcpp::stop("%s has too many columns for the Annoy backend", label);
}

}  // namespace torvinex

#endif  // TORVINEX_R_MATRIX_SHAPE_H
