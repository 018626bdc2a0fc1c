// Reading and writing big.matrix storage, row conversion to single precision,
// errors from the index library's texts, and the sources of the rows that a
// build or a search reads.
#ifndef TORVINEX_R_MATRIX_ACCESS_H
#define TORVINEX_R_MATRIX_ACCESS_H

#include "engine/rows.h"
#include "files/page_release.h"
#include "r_errors.h"

#include <bigmemory/BigMatrix.h>
#include <bigmemory/MatrixAccessor.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace torvinex {

// Element type codes of a BigMatrix.
constexpr int kBigMatrixChar = 1;
constexpr int kBigMatrixShort = 2;
constexpr int kBigMatrixRaw = 3;
constexpr int kBigMatrixInteger = 4;
constexpr int kBigMatrixFloat = 6;
constexpr int kBigMatrixDouble = 8;

// The BigMatrix behind an external pointer that bigmemory made. bigmemory
// makes its pointers with neither a tag nor a protected value and keeps no
// list of them, so anything else is refused before its address is read: an
// object that is not an external pointer (by Rcpp), and, with a message
// naming `label`, a pointer with a tag or protected value (as this package's
// lock pointers carry), a null address and the address of a live index handle.
BigMatrix& big_matrix_at(SEXP pointer, const char* label);

// Carries an element type through a generic lambda.
template <typename T>
struct ElementTag {
  using type = T;
};

// The one switch from a big.matrix element type code to its C++ type: calls
// `visit(ElementTag<T>())`, or `refuse()` (which must not return) for a type
// the rows cannot be read as numbers from.
template <typename Visitor, typename Refuse>
auto with_element_type(int type, Visitor&& visit, Refuse&& refuse)
    -> decltype(visit(ElementTag<double>())) {
  switch (type) {
    case kBigMatrixChar:
      return visit(ElementTag<char>());
    case kBigMatrixShort:
      return visit(ElementTag<short>());
    case kBigMatrixRaw:
      return visit(ElementTag<unsigned char>());
    case kBigMatrixInteger:
      return visit(ElementTag<int>());
    case kBigMatrixFloat:
      return visit(ElementTag<float>());
    case kBigMatrixDouble:
      return visit(ElementTag<double>());
    default:
      refuse();
      throw std::logic_error("element type refusal returned");
  }
}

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

// Copies row `row` of the view into `out` as floats. False at the first value
// that to_index_value() refuses.
template <typename T>
bool read_big_matrix_row(const BigMatrixView<T>& view, uint64_t row, float* out) {
  const uint64_t n_cols = view.n_cols();
  for (uint64_t col = 0; col < n_cols; ++col) {
    if (!to_index_value(view.at(row, col), out[col])) return false;
  }
  return true;
}

// Query rows of an ordinary R numeric matrix, read in place when it stores
// doubles (Rcpp coerces other storage to a preserved double copy).
class DenseMatrixRows : public RowSource {
 public:
  explicit DenseMatrixRows(SEXP query);
  uint64_t n_rows() const override { return n_rows_; }
  uint64_t n_cols() const override { return n_cols_; }

 protected:
  bool read_row(uint64_t row, float* out) const override;
  double largest_stored_magnitude(uint64_t row) const override;

 private:
  Rcpp::NumericMatrix matrix_;
  const double* values_;
  uint64_t n_rows_;
  uint64_t n_cols_;
};

// Bytes of values that a RowReader of a shared big.matrix reads at once, and
// bytes of the mapping's pages that such a read leaves resident before it
// gives them back.
constexpr uint64_t kSharedReadBytes = 4 << 20;
constexpr uint64_t kSharedReleaseBytes = 2 << 20;

// The rows of a big.matrix. Those of a file-backed or shared one are read a
// block at a time column by column, each column's pages given back once
// read: stored by column, a row of a wide matrix touches a page of every
// column, and the kernel maps 64 KB around each page touched (see
// kFaultAroundBytes), so rows read one by one keep 64 KB of every column
// resident, which on a few thousand columns is far more than the rows.
template <typename T>
class BigMatrixRows : public RowSource {
 public:
  BigMatrixRows(BigMatrix& matrix, const char* label)
      : RowSource(label),
        view_(matrix),
        shared_(matrix.shared()),
        separated_(matrix.separated_columns()),
        storage_(matrix.matrix()),
        total_rows_(static_cast<uint64_t>(matrix.total_rows())),
        total_cols_(static_cast<uint64_t>(matrix.total_columns())),
        col_offset_(static_cast<uint64_t>(matrix.col_offset())) {}
  uint64_t n_rows() const override { return view_.n_rows(); }
  uint64_t n_cols() const override { return view_.n_cols(); }
  uint64_t rows_per_read() const override {
    if (!shared_) return 1;
    return std::max<uint64_t>(1, kSharedReadBytes / (view_.n_cols() * sizeof(float)));
  }

 protected:
  bool read_row(uint64_t row, float* out) const override {
    return read_big_matrix_row(view_, row, out);
  }
  void read_rows(uint64_t first, uint64_t count, float* out, bool* readable) const override {
    const uint64_t n = view_.n_cols();
    std::fill(readable, readable + count, true);
    ReadPagesRelease release(kFaultAroundBytes, kSharedReleaseBytes);
    for (uint64_t col = 0; col < n; ++col) {
      // A column's values of the rows lie one after another.
      const T* values = &view_.at(first, col);
      for (uint64_t i = 0; i < count; ++i) {
        if (!to_index_value(values[i], out[i * n + col])) readable[i] = false;
      }
      const char* lower;
      const char* upper;
      column_storage(col, lower, upper);
      release.read(reinterpret_cast<const char*>(values),
                   reinterpret_cast<const char*>(values + count), lower, upper);
    }
  }
  double largest_stored_magnitude(uint64_t row) const override {
    return largest_magnitude(view_.n_cols(), [&](uint64_t col) { return view_.at(row, col); });
  }

 private:
  // The mapping that holds column `col` of the view: the whole storage, or
  // the column's own segment of a matrix of separated columns.
  void column_storage(uint64_t col, const char*& lower, const char*& upper) const {
    const T* begin;
    uint64_t length;
    if (separated_) {
      begin = static_cast<T* const*>(storage_)[col_offset_ + col];
      length = total_rows_;
    } else {
      begin = static_cast<const T*>(storage_);
      length = total_rows_ * total_cols_;
    }
    lower = reinterpret_cast<const char*>(begin);
    upper = reinterpret_cast<const char*>(begin + length);
  }

  BigMatrixView<T> view_;
  bool shared_;  // file-backed or shared memory: pages that can be given back
  bool separated_;
  void* storage_;
  uint64_t total_rows_;
  uint64_t total_cols_;
  uint64_t col_offset_;
};

// The rows of a big.matrix of any numeric element type, after the shape check;
// `argument` names it in the message refusing another type.
std::unique_ptr<RowSource> make_big_matrix_rows(BigMatrix& matrix, const char* label,
                                                    const char* argument);

// The rows of `source`: the external pointer of a big.matrix (see
// big_matrix_at()) or the description of a bigstatsr FBM read through its
// backing file (see r_fbm_rows.h); `argument` names it in messages.
std::unique_ptr<RowSource> make_rows(SEXP source, const char* label, const char* argument);

// The rows of the big.matrix behind the external pointer `pointer` (see
// big_matrix_at()), after the shape check, when it stores doubles or floats;
// `argument` names it in the message refusing another type (the original
// routines' contract: they neither convert other types nor read FBMs).
std::unique_ptr<RowSource> make_double_or_float_rows(SEXP pointer, const char* label,
                                                     const char* argument);

// The dense query when `query_dense` is not NULL, else the rows of
// `query_source` (see make_rows()).
std::unique_ptr<RowSource> make_query_rows(SEXP query_source, SEXP query_dense);

}  // namespace torvinex

#endif  // TORVINEX_R_MATRIX_ACCESS_H
