/*
 * Turns the R objects a routine receives into matrices the C++ code can read, and refuses those it
 * cannot use. make_query_provider() is the path for queries: it picks the source and, for a
 * big.matrix, passes the pointer through big_matrix_at() and check_matrix_shape() before it
 * chooses the element type. Rows then come out one at a time as floats through fill_row().
 * Failures are raised with Rcpp::stop(), a C++ exception, so destructors run on the way out.
 */
#include "matrix_access.h"

#include <cstdlib>

namespace torvinex {

BigMatrix& big_matrix_at(SEXP pointer, const char* label) {
  Rcpp::XPtr<BigMatrix> external(pointer);
  BigMatrix* matrix = external.get();
  if (matrix == nullptr) Rcpp::stop(kNullBigMatrix, label);
  // XPtr casts the address without knowing what it points to, so a handle would otherwise be read
  // as a BigMatrix.
  if (is_live_handle(matrix)) {
    Rcpp::stop("`%s` is an Annoy index handle, not a big.matrix", label);
  }
  return *matrix;
}

void check_matrix_shape(uint64_t n_rows, uint64_t n_cols, const char* label) {
  // This is 2^31: 2147483647 rows, the largest int32_t, pass and 2147483648 are refused.
  constexpr uint64_t kLimit = 0x80000000ULL;
  if (n_rows == 0 || n_cols == 0) {
    Rcpp::stop("%s must contain at least one row and one column", label);
  }
  if (n_rows >= kLimit) Rcpp::stop("%s has too many rows for the Annoy backend", label);
  if (n_cols >= kLimit) Rcpp::stop("%s has too many columns for the Annoy backend", label);
}

void stop_non_finite(const char* label) {
  Rcpp::stop("%s contains non-finite values", label);
}

void stop_with_annoy_error(const char* message, char* library_error) {
  // The text is copied before the free, and the free comes before Rcpp::stop(), which throws and
  // so skips whatever follows it.
  std::string text = library_error != nullptr ? std::string(library_error) : std::string(message);
  std::free(library_error);
  Rcpp::stop(text);
}

namespace {

// Logical, integer, complex and raw queries become a new double object (as
// Rcpp's conversion would make it), allocated under unwind protection so that
// a refused allocation unwinds as a C++ exception; other types are left to
// Rcpp's conversion, which refuses them.
SEXP as_double_storage(SEXP query) {
  switch (TYPEOF(query)) {
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rcpp::unwindProtect([&] { return Rf_coerceVector(query, REALSXP); });
    default:
      return query;
  }
}

}  // namespace

// matrix_ is declared first in the class, so it is built before the counts that read it.
DenseQueryProvider::DenseQueryProvider(SEXP query)
    : matrix_(as_double_storage(query)),
      n_rows_(static_cast<uint64_t>(matrix_.nrow())),
      n_cols_(static_cast<uint64_t>(matrix_.ncol())) {}

void DenseQueryProvider::fill_row(uint64_t row, std::vector<float>& out) const {
  out.resize(n_cols_);
  const double* values = matrix_.begin();
  for (uint64_t col = 0; col < n_cols_; ++col) {
    // R stores a matrix column after column: with 3 rows, row 1 of column 2 is element 1 + 2 * 3 =
    // 7.
    const double value = values[row + col * n_rows_];
    if (!is_finite_value(value)) stop_non_finite(kQueryLabel);
    out[col] = static_cast<float>(value);
  }
}

std::unique_ptr<QueryProvider> make_query_provider(SEXP query_bigmatrix, SEXP query_dense) {
  if (!Rf_isNull(query_dense)) {
    return std::unique_ptr<QueryProvider>(new DenseQueryProvider(query_dense));
  }
  BigMatrix& matrix = big_matrix_at(query_bigmatrix, "query");
  check_matrix_shape(static_cast<uint64_t>(matrix.nrow()), static_cast<uint64_t>(matrix.ncol()),
                     kQueryLabel);
  switch (matrix.matrix_type()) {
    case kBigMatrixDouble:
      return std::unique_ptr<QueryProvider>(new BigMatrixQueryProvider<double>(matrix));
    case kBigMatrixFloat:
      return std::unique_ptr<QueryProvider>(new BigMatrixQueryProvider<float>(matrix));
    default:
      Rcpp::stop("`query` big.matrix must store doubles or floats");
  }
}

}  // namespace torvinex
