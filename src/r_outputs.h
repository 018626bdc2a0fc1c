// Where the neighbours of a search or a refinement go in R: new R matrices
// made on the R thread, or caller-supplied big.matrix outputs.
#ifndef TORVINEX_R_OUTPUTS_H
#define TORVINEX_R_OUTPUTS_H

#include "engine/search.h"
#include "r_matrix_access.h"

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
  // The k neighbours and distances (nothing without a distance output) that
  // output row `first_row` + row holds.
  void read_row(uint64_t row, int32_t* neighbours, double* distances) const;

 private:
  int k_;
  uint64_t first_row_;
  BigMatrixView<int> index_;
  std::unique_ptr<BigMatrixView<double>> double_distance_;
  std::unique_ptr<BigMatrixView<float>> float_distance_;
};

// How a RunningNeighbourWriter places and merges a search's rows.
struct RunningNeighbours {
  int running_k;         // the outputs' columns: each row's running nearest
  bool fresh;            // the rows hold nothing yet: replace, not merge
  int neighbour_offset;  // added to the search's 1-based neighbour numbers
  bool larger_nearer;    // the metric ranks larger distances nearer
  // Row r of the search is output row first_row + r, or output_rows[r] - 1
  // when output_rows (1-based, checked) is given.
  uint64_t first_row;
  const int* output_rows;
};

// Big.matrix outputs that hold every row's running nearest neighbours, as
// an index in shards keeps them while it visits its shards one after
// another: a row's k neighbours found in one shard are merged into the
// row's running ones (see merge_nearest()), or replace them padded with
// missing ones when the rows are fresh. A merge is not idempotent: a search
// that runs its rows again (in row order, to name a failing row) leaves
// merged rows behind, but it fails, so the outputs are not passed off as
// whole.
class RunningNeighbourWriter : public NeighbourWriter {
 public:
  RunningNeighbourWriter(BigMatrix& index_bm, BigMatrix& distance_bm,
                         const RunningNeighbours& how, int k);
  void write_row(uint64_t row, const int32_t* neighbours, const double* distances) override;

 private:
  RunningNeighbours how_;
  int k_;
  BigMatrixOutputWriter outputs_;
};

// Allocates the storage that rows first_row .. first_row + n_rows - 1 of every
// column of `matrix` take in the files it maps: its backing files when it is
// file-backed, its segment's file when it lives in shared memory (a big.matrix
// in this process's own memory needs none). When the disk has no room, stops
// with an error naming the output as `what` and its file, before any of its
// rows is written. Every writer of a big.matrix output, native or through
// bigmemory's assignment, reserves its rows through here first: a page of a
// sparse file that cannot be stored kills the process with SIGBUS.
void reserve_output_rows(BigMatrix& matrix, uint64_t first_row, uint64_t n_rows,
                         const char* what);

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

#endif  // TORVINEX_R_OUTPUTS_H
