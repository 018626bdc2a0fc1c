// big.matrix objects behind R's pointers, and the row sources of R's
// matrices and big.matrix objects.
#include "r_matrix_access.h"

#include "annoy/handle.h"
#include "r_fbm_rows.h"
#include "r_matrix_shape.h"

#include <cstdlib>

namespace torvinex {

BigMatrix& big_matrix_at(SEXP pointer, const char* label) {
  // Rcpp refuses anything but an external pointer.
  const Rcpp::XPtr<BigMatrix> external(pointer);
  if (R_ExternalPtrTag(pointer) != R_NilValue || R_ExternalPtrProtected(pointer) != R_NilValue) {
    Rcpp::stop("`%s` is an external pointer that bigmemory did not make, not a big.matrix",
               label);
  }
  BigMatrix* matrix = external.get();
  if (matrix == nullptr) Rcpp::stop(kNullBigMatrix, label);
  // The tag test above lets an index handle through, since as_external_pointer() in r_handles.cpp
  // sets no tag either. Comparing the address here keeps a handle's memory from being read as a
  // BigMatrix.
  if (is_live_handle(matrix)) {
    Rcpp::stop("`%s` is an Annoy index handle, not a big.matrix", label);
  }
  return *matrix;
}

namespace {

// Logical, integer, complex and raw queries become a new double object (as
// Rcpp's conversion would make it), allocated under unwind protection so that
// a refused allocation unwinds as a C++ exception; other types are left to
// Rcpp's conversion, which refuses them.
SEXP as_double_storage(SEXP query) {
  // A double query takes the default branch and comes back as the same object, which is what lets
  // DenseMatrixRows read it in place.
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

// `matrix_` is declared before `values_`, so it is built first and the pointer can be taken from
// it. It also keeps the object, converted or not, protected from R's garbage collector for as long
// as `values_` is read.
DenseMatrixRows::DenseMatrixRows(SEXP query)
    : RowSource(kQueryLabel),
      matrix_(as_double_storage(query)),
      values_(matrix_.begin()),
      n_rows_(static_cast<uint64_t>(matrix_.nrow())),
      n_cols_(static_cast<uint64_t>(matrix_.ncol())) {}

bool DenseMatrixRows::read_row(uint64_t row, float* out) const {
  // R stores a matrix by column, so a row's values lie `n_rows_` apart: in a matrix of 3 rows, row
  // 1 is at 1, 4, 7 and so on. When a value is refused, `out` is left partly filled.
  for (uint64_t col = 0; col < n_cols_; ++col) {
    if (!to_index_value(values_[row + col * n_rows_], out[col])) return false;
  }
  return true;
}

double DenseMatrixRows::largest_stored_magnitude(uint64_t row) const {
  // Looks at the stored doubles, not the converted floats, so a value beyond single precision's
  // range keeps its size here.
  return largest_magnitude(n_cols_, [&](uint64_t col) { return values_[row + col * n_rows_]; });
}

std::unique_ptr<RowSource> make_big_matrix_rows(BigMatrix& matrix, const char* label,
                                                    const char* argument) {
  check_matrix_shape(static_cast<uint64_t>(matrix.nrow()), static_cast<uint64_t>(matrix.ncol()),
                     label);
  // The lambda states its return type because each element type makes a different
  // BigMatrixRows<T>, and the switch needs one common type. The refusal ends in Rcpp::stop(),
  // which throws, as with_element_type() requires.
  return with_element_type(
      matrix.matrix_type(),
      [&](auto tag) -> std::unique_ptr<RowSource> {
        using T = typename decltype(tag)::type;
        return std::unique_ptr<RowSource>(new BigMatrixRows<T>(matrix, label));
      },
      [&] { Rcpp::stop("`%s` big.matrix must store numbers", argument); });
}

std::unique_ptr<RowSource> make_double_or_float_rows(SEXP pointer, const char* label,
                                                     const char* argument) {
  BigMatrix& matrix = big_matrix_at(pointer, argument);
  check_matrix_shape(static_cast<uint64_t>(matrix.nrow()), static_cast<uint64_t>(matrix.ncol()),
                     label);
  // The type must be tested here because make_big_matrix_rows() would also accept the integer
  // types and raw.
  const int type = matrix.matrix_type();
  if (type != kBigMatrixDouble && type != kBigMatrixFloat) {
    Rcpp::stop("`%s` big.matrix must store doubles or floats", argument);
  }
  return make_big_matrix_rows(matrix, label, argument);
}

std::unique_ptr<RowSource> make_rows(SEXP source, const char* label, const char* argument) {
  // A list can only be an FBM description; everything else goes to big_matrix_at(), which refuses
  // what is not a big.matrix pointer.
  if (TYPEOF(source) == VECSXP) return make_fbm_rows(source, label, argument);
  return make_big_matrix_rows(big_matrix_at(source, argument), label, argument);
}

std::unique_ptr<RowSource> make_query_rows(SEXP query_source, SEXP query_dense) {
  // When a dense query is given, `query_source` is not looked at.
  if (!Rf_isNull(query_dense)) {
    return std::unique_ptr<RowSource>(new DenseMatrixRows(query_dense));
  }
  return make_rows(query_source, kQueryLabel, "query");
}

}  // namespace torvinex
