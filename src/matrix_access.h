// Reading and writing big.matrix storage, row conversion to single precision,
// errors from the index library's texts, and the sources of query rows.
#ifndef TORVINEX_MATRIX_ACCESS_H
#define TORVINEX_MATRIX_ACCESS_H

#include "torvinex.h"

#include <bigmemory/BigMatrix.h>
#include <bigmemory/MatrixAccessor.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace torvinex {

// Element type codes of a BigMatrix.
constexpr int kBigMatrixInteger = 4;
constexpr int kBigMatrixFloat = 6;
constexpr int kBigMatrixDouble = 8;

constexpr const char* kReferenceLabel = "Reference matrix";
constexpr const char* kQueryLabel = "Query matrix";

// The BigMatrix behind an external pointer. Rcpp refuses objects that are not
// external pointers; a null address, or the address of an index handle, is
// refused with a message naming `label`.
BigMatrix& big_matrix_at(SEXP pointer, const char* label);

// Element access to a big.matrix of T through bigmemory's accessors, which
// apply the sub-matrix offsets and the separated-column layout. The view does
// not own the storage: the caller's R object must stay alive while it is used.
template <typename T>
class BigMatrixView {
 public:
  explicit BigMatrixView(BigMatrix& matrix)
      : n_rows_(matrix.nrow()), n_cols_(matrix.ncol()), separated_(matrix.separated_columns()) {
    if (separated_) {
      separated_accessor_.reset(new SepMatrixAccessor<T>(matrix));
    } else {
      contiguous_accessor_.reset(new MatrixAccessor<T>(matrix));
    }
  }
  BigMatrixView(const BigMatrixView&) = delete;
  BigMatrixView& operator=(const BigMatrixView&) = delete;

  uint64_t n_rows() const { return n_rows_; }
  uint64_t n_cols() const { return n_cols_; }

  T& at(uint64_t row, uint64_t col) const {
    const index_type i = static_cast<index_type>(row);
    const index_type j = static_cast<index_type>(col);
    return separated_ ? (*separated_accessor_)[j][i] : (*contiguous_accessor_)[j][i];
  }

 private:
  uint64_t n_rows_;
  uint64_t n_cols_;
  bool separated_;
  std::unique_ptr<MatrixAccessor<T>> contiguous_accessor_;
  std::unique_ptr<SepMatrixAccessor<T>> separated_accessor_;
};

// Refuses a matrix with no rows or columns, or with more of either than the
// index's 32-bit item identifiers and dimension can address.
void check_matrix_shape(uint64_t n_rows, uint64_t n_cols, const char* label);

inline bool is_finite_value(double value) {
  return std::abs(value) <= std::numeric_limits<double>::max();
}

[[noreturn]] void stop_non_finite(const char* label);

// Copies row `row` of the view into `out` as floats, failing at the first
// NA, NaN or infinite element.
template <typename T>
void read_big_matrix_row(const BigMatrixView<T>& view, uint64_t row, std::vector<float>& out,
                         const char* label) {
  const uint64_t n_cols = view.n_cols();
  out.resize(n_cols);
  for (uint64_t col = 0; col < n_cols; ++col) {
    const T value = view.at(row, col);
    if (!is_finite_value(static_cast<double>(value))) stop_non_finite(label);
    out[col] = static_cast<float>(value);
  }
}

// Raises `library_error` when the index library gave one, else `message`;
// frees `library_error` either way.
[[noreturn]] void stop_with_annoy_error(const char* message, char* library_error);

// Where the query rows of a search come from.
class QueryProvider {
 public:
  virtual ~QueryProvider() = default;
  virtual uint64_t n_rows() const = 0;
  virtual uint64_t n_cols() const = 0;
  // Fills `out` with query row `row` in single precision.
  virtual void fill_row(uint64_t row, std::vector<float>& out) const = 0;
};

// Query rows of an ordinary R numeric matrix, read in place when it stores
// doubles (Rcpp coerces other storage to a preserved double copy).
class DenseQueryProvider : public QueryProvider {
 public:
  explicit DenseQueryProvider(SEXP query);
  uint64_t n_rows() const override { return n_rows_; }
  uint64_t n_cols() const override { return n_cols_; }
  void fill_row(uint64_t row, std::vector<float>& out) const override;

 private:
  Rcpp::NumericMatrix matrix_;
  uint64_t n_rows_;
  uint64_t n_cols_;
};

template <typename T>
class BigMatrixQueryProvider : public QueryProvider {
 public:
  explicit BigMatrixQueryProvider(BigMatrix& matrix) : view_(matrix) {}
  uint64_t n_rows() const override { return view_.n_rows(); }
  uint64_t n_cols() const override { return view_.n_cols(); }
  void fill_row(uint64_t row, std::vector<float>& out) const override {
    read_big_matrix_row(view_, row, out, kQueryLabel);
  }

 private:
  BigMatrixView<T> view_;
};

// The dense query when `query_dense` is not NULL, else the big.matrix query.
std::unique_ptr<QueryProvider> make_query_provider(SEXP query_bigmatrix, SEXP query_dense);

}  // namespace torvinex

#endif  // TORVINEX_MATRIX_ACCESS_H
