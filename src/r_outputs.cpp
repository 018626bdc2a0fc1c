// The destinations of a search's or a refinement's rows in R: new R
// matrices, or big.matrix outputs checked and reserved before any row lands.
#include "r_outputs.h"

#include "engine/neighbour_merge.h"
#include "files/disk_space.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace torvinex {
namespace {

// An n_rows x k R matrix of zeros. R's allocation runs under unwind
// protection, so a request R refuses (too large for memory) unwinds as a C++
// exception. The length is computed in 64 bits, so results of 2^31 cells or
// more are long vectors.
template <int RType>
Rcpp::Vector<RType> zero_matrix(uint64_t n_rows, int n_cols) {
  const R_xlen_t length = static_cast<R_xlen_t>(n_rows * static_cast<uint64_t>(n_cols));
  Rcpp::Vector<RType> values(Rcpp::unwindProtect([&] { return Rf_allocVector(RType, length); }));
  using Element = typename Rcpp::traits::storage_type<RType>::type;
  std::memset(static_cast<void*>(values.begin()), 0, sizeof(Element) * static_cast<size_t>(length));
  values.attr("dim") = Rcpp::Dimension(static_cast<int>(n_rows), n_cols);
  return values;
}

constexpr const char* kReadOnlyOutput = "`%s` big.matrix is read-only and cannot receive results";

uint64_t element_bytes(const BigMatrix& matrix) {
  return with_element_type(
      matrix.matrix_type(), [](auto tag) { return sizeof(typename decltype(tag)::type); },
      [] { Rcpp::stop("An output big.matrix must store numbers"); });
}

bool has_columns(const BigMatrix& matrix, int n_cols) {
  return static_cast<int64_t>(matrix.ncol()) == static_cast<int64_t>(n_cols);
}

}  // namespace

// The files are found among the process's mappings, so nothing of
// bigmemory's classes beyond the BigMatrix interface is needed.
void reserve_output_rows(BigMatrix& matrix, uint64_t first_row, uint64_t n_rows,
                         const char* what) {
  // A big.matrix that is not shared lives in this process's own memory.
  if (n_rows == 0 || !matrix.shared()) return;
  const uint64_t size = element_bytes(matrix);
  const uint64_t row = static_cast<uint64_t>(matrix.row_offset()) + first_row;
  std::vector<const char*> starts;
  for (index_type j = 0; j < matrix.ncol(); ++j) {
    const uint64_t column = static_cast<uint64_t>(matrix.col_offset() + j);
    // Columns follow each other in one mapping, or each has a mapping of its own.
    starts.push_back(matrix.separated_columns()
                         ? static_cast<char**>(matrix.matrix())[column] + row * size
                         : static_cast<char*>(matrix.matrix()) +
                               (column * static_cast<uint64_t>(matrix.total_rows()) + row) * size);
  }
  reserve_mapped_rows(starts, n_rows * size, what);
}

RMatrixWriter::RMatrixWriter(uint64_t n_rows, int k)
    : n_rows_(n_rows),
      k_(k),
      index_(zero_matrix<INTSXP>(n_rows, k)),
      distance_(zero_matrix<REALSXP>(n_rows, k)),
      index_values_(index_.begin()),
      distance_values_(distance_.begin()) {}

void RMatrixWriter::write_row(uint64_t row, const int32_t* neighbours, const double* distances) {
  for (int j = 0; j < k_; ++j) {
    const uint64_t position = row + static_cast<uint64_t>(j) * n_rows_;
    index_values_[position] = neighbours[j];
    distance_values_[position] = distances[j];
  }
}

Rcpp::List RMatrixWriter::result() const {
  return Rcpp::List::create(Rcpp::Named("index") = index_, Rcpp::Named("distance") = distance_,
                            Rcpp::Named("n_query") = static_cast<int>(n_rows_));
}

BigMatrixOutputWriter::BigMatrixOutputWriter(BigMatrix& index_bm, BigMatrix* distance_bm,
                                             uint64_t first_row, int k)
    : k_(k), first_row_(first_row), index_(index_bm) {
  if (distance_bm == nullptr) return;
  if (distance_bm->matrix_type() == kBigMatrixFloat) {
    float_distance_.reset(new BigMatrixView<float>(*distance_bm));
  } else {
    double_distance_.reset(new BigMatrixView<double>(*distance_bm));
  }
}

void BigMatrixOutputWriter::write_row(uint64_t row, const int32_t* neighbours,
                                      const double* distances) {
  write_first_columns(row, neighbours, distances, k_);
}

void BigMatrixOutputWriter::write_first_columns(uint64_t row, const int32_t* neighbours,
                                                const double* distances, int n_columns) {
  const uint64_t out = first_row_ + row;
  for (int j = 0; j < n_columns; ++j) index_.at(out, j) = neighbours[j];
  if (double_distance_) {
    for (int j = 0; j < n_columns; ++j) double_distance_->at(out, j) = distances[j];
  } else if (float_distance_) {
    for (int j = 0; j < n_columns; ++j) {
      float_distance_->at(out, j) = static_cast<float>(distances[j]);
    }
  }
}

void BigMatrixOutputWriter::read_row(uint64_t row, int32_t* neighbours,
                                     double* distances) const {
  const uint64_t out = first_row_ + row;
  for (int j = 0; j < k_; ++j) neighbours[j] = index_.at(out, j);
  if (double_distance_) {
    for (int j = 0; j < k_; ++j) distances[j] = double_distance_->at(out, j);
  } else if (float_distance_) {
    for (int j = 0; j < k_; ++j) distances[j] = static_cast<double>(float_distance_->at(out, j));
  }
}

RunningNeighbourWriter::RunningNeighbourWriter(BigMatrix& index_bm, BigMatrix& distance_bm,
                                               const RunningNeighbours& how, int k)
    : how_(how), k_(k), outputs_(index_bm, &distance_bm, 0, how.running_k) {}

void RunningNeighbourWriter::write_row(uint64_t row, const int32_t* neighbours,
                                       const double* distances) {
  const int running_k = how_.running_k;
  const uint64_t out = how_.output_rows != nullptr
                           ? static_cast<uint64_t>(how_.output_rows[row] - 1)
                           : how_.first_row + row;
  // Each of the search's threads keeps its own buffers from row to row: the
  // row's running neighbours, then those found, then the merge.
  thread_local std::vector<int32_t> ids;
  thread_local std::vector<double> values;
  ids.resize(static_cast<size_t>(2 * running_k + k_));
  values.resize(ids.size());
  if (how_.fresh) {
    std::fill(ids.begin(), ids.begin() + running_k, kNoNeighbour);
    std::fill(values.begin(), values.begin() + running_k,
              how_.larger_nearer ? -INFINITY : INFINITY);
  } else {
    outputs_.read_row(out, ids.data(), values.data());
  }
  for (int j = 0; j < k_; ++j) {
    ids[static_cast<size_t>(running_k + j)] = neighbours[j] + how_.neighbour_offset;
    values[static_cast<size_t>(running_k + j)] = distances[j];
  }
  // One row: its columns are a single element apart.
  const NeighbourColumns running{ids.data(), values.data(), running_k};
  const NeighbourColumns found{ids.data() + running_k, values.data() + running_k, k_};
  int32_t* merged_ids = ids.data() + running_k + k_;
  double* merged_values = values.data() + running_k + k_;
  merge_nearest(1, running, found, running_k, how_.larger_nearer, merged_ids, merged_values);
  outputs_.write_row(out, merged_ids, merged_values);
}

BigMatrix* resolve_output_bigmatrix(SEXP argument, const char* label) {
  if (Rf_isNull(argument)) return nullptr;
  return &big_matrix_at(argument, label);
}

void check_output_bigmatrices(BigMatrix& index_bm, BigMatrix* distance_bm, uint64_t first_row,
                              uint64_t n_rows, int k, bool exact_rows, bool allow_float) {
  const auto fits = [&](const BigMatrix& matrix) {
    const uint64_t rows = static_cast<uint64_t>(matrix.nrow());
    return has_columns(matrix, k) && (exact_rows ? rows == n_rows : rows >= first_row + n_rows);
  };
  const char* shape = exact_rows ? "`n_query x k`" : "k columns and a row for every result";
  if (index_bm.matrix_type() != kBigMatrixInteger) {
    Rcpp::stop("`xpIndex` big.matrix must store integers");
  }
  if (!fits(index_bm)) Rcpp::stop("`xpIndex` must have shape %s", shape);
  // A read-only mapping would fault at the first write.
  if (index_bm.read_only()) Rcpp::stop(kReadOnlyOutput, "xpIndex");
  if (distance_bm != nullptr) {
    const int type = distance_bm->matrix_type();
    if (type != kBigMatrixDouble && !(allow_float && type == kBigMatrixFloat)) {
      Rcpp::stop(allow_float ? "`xpDistance` big.matrix must store doubles or floats"
                             : "`xpDistance` big.matrix must store doubles");
    }
    if (!fits(*distance_bm)) Rcpp::stop("`xpDistance` must have shape %s", shape);
    if (distance_bm->read_only()) Rcpp::stop(kReadOnlyOutput, "xpDistance");
  }
  reserve_output_rows(index_bm, first_row, n_rows, "neighbour output");
  if (distance_bm != nullptr) {
    reserve_output_rows(*distance_bm, first_row, n_rows, "distance output");
  }
}

}  // namespace torvinex
