// Where the neighbours of a search or a refinement go in R: new R matrices
// made on the R thread, or caller-supplied big.matrix outputs.
#ifndef TORVINEX_OUTPUTS_H
#define TORVINEX_OUTPUTS_H

#include "engine/search.h"
#include "matrix_access.h"

#include <memory>

namespace torvinex {

// New R matrices of n_rows x k, allocated on the R thread.
class RMatrixWriter : public NeighbourWriter {
 public:
  RMatrixWriter(uint64_t n_rows, int k);
  void write_row(uint64_t row, const int32_t* neighbours, const double* distances) override;
  Rcpp::List result() const;

 private:
  uint64_t n_rows_;
  int k_;
  Rcpp::IntegerVector index_;
  Rcpp::NumericVector distance_;
  int* index_values_;
  double* distance_values_;
};

// Caller-supplied big.matrix outputs (sub-matrix views and separated columns
// included): an integer one for the neighbours and optionally a double or
// float one for the distances. Row r of the search goes to output row
// `first_row` + r.
class BigMatrixOutputWriter : public NeighbourWriter {
 public:
  BigMatrixOutputWriter(BigMatrix& index_bm, BigMatrix* distance_bm, uint64_t first_row, int k);
  void write_row(uint64_t row, const int32_t* neighbours, const double* distances) override;
  void write_first_columns(uint64_t row, const int32_t* neighbours, const double* distances,
                           int n_columns) override;

 private:
  int k_;
  uint64_t first_row_;
  BigMatrixView<int> index_;
  std::unique_ptr<BigMatrixView<double>> double_distance_;
  std::unique_ptr<BigMatrixView<float>> float_distance_;
};

// NULL gives nullptr; otherwise the BigMatrix behind the external pointer.
BigMatrix* resolve_output_bigmatrix(SEXP argument, const char* label);

// Checks big.matrix outputs: integer neighbours, double (or, when
// `allow_float`, float) distances, k columns and at least `first_row` +
// n_rows rows (exactly n_rows when `exact_rows`), writable; then reserves the
// storage of the rows to be written (see reserve_output_rows()), so that a
// full disk is an error before any row is written.
void check_output_bigmatrices(BigMatrix& index_bm, BigMatrix* distance_bm, uint64_t first_row,
                              uint64_t n_rows, int k, bool exact_rows, bool allow_float);

}  // namespace torvinex

#endif  // TORVINEX_OUTPUTS_H
