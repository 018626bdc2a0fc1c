#include "search.h"

#include <algorithm>
#include <limits>

namespace torvinex {
namespace {

// Stores one neighbour at (row, col): the 0-based item id as a 1-based row
// number and the distance widened to double.
void store_neighbour(SearchOutputs& outputs, uint64_t row, uint64_t col, int32_t id,
                     float distance) {
  const int32_t neighbour = id + 1;
  if (outputs.use_r_matrices) {
    const uint64_t position = row + col * outputs.n_query;
    outputs.index_matrix[position] = neighbour;
    outputs.distance_matrix[position] = static_cast<double>(distance);
    return;
  }
  outputs.index_writer->write(row, col, neighbour);
  if (outputs.distance_writer) outputs.distance_writer->write(row, col, distance);
}

bool has_shape(const BigMatrix& matrix, uint64_t n_rows, int n_cols) {
  return static_cast<uint64_t>(matrix.nrow()) == n_rows &&
         static_cast<int64_t>(matrix.ncol()) == static_cast<int64_t>(n_cols);
}

// An n_rows x k R matrix of zeros. R's allocation runs under unwind
// protection, so a request R refuses (too large for memory) unwinds as a C++
// exception and the index and query source are released on the way out.
template <int RType>
Rcpp::Vector<RType> zero_matrix(uint64_t n_rows, int n_cols) {
  const R_xlen_t length = static_cast<R_xlen_t>(n_rows * static_cast<uint64_t>(n_cols));
  Rcpp::Vector<RType> values(Rcpp::unwindProtect([&] { return Rf_allocVector(RType, length); }));
  std::fill(values.begin(), values.end(), 0);
  values.attr("dim") = Rcpp::Dimension(static_cast<int>(n_rows), n_cols);
  return values;
}

}  // namespace

BigMatrix* resolve_output_bigmatrix(SEXP argument, const char* label) {
  if (Rf_isNull(argument)) return nullptr;
  return &big_matrix_at(argument, label);
}

SearchOutputs prepare_search_outputs(uint64_t n_query, int k, BigMatrix* index_bm,
                                     BigMatrix* distance_bm) {
  SearchOutputs outputs;
  outputs.k = k;
  outputs.n_query = n_query;
  outputs.use_r_matrices = index_bm == nullptr;
  if (outputs.use_r_matrices) {
    outputs.index_matrix = zero_matrix<INTSXP>(n_query, k);
    outputs.distance_matrix = zero_matrix<REALSXP>(n_query, k);
    return outputs;
  }
  if (index_bm->matrix_type() != kBigMatrixInteger) {
    Rcpp::stop("`xpIndex` big.matrix must store integers");
  }
  if (!has_shape(*index_bm, n_query, k)) Rcpp::stop("`xpIndex` must have shape `n_query x k`");
  if (distance_bm != nullptr) {
    if (distance_bm->matrix_type() != kBigMatrixDouble) {
      Rcpp::stop("`xpDistance` big.matrix must store doubles");
    }
    if (!has_shape(*distance_bm, n_query, k)) {
      Rcpp::stop("`xpDistance` must have shape `n_query x k`");
    }
  }
  outputs.index_writer.reset(new BigMatrixWriter<int32_t>(*index_bm));
  if (distance_bm != nullptr) outputs.distance_writer.reset(new BigMatrixWriter<double>(*distance_bm));
  return outputs;
}

void write_query_neighbours(SearchOutputs& outputs, uint64_t i, const std::vector<int32_t>& ids,
                            const std::vector<float>& distances) {
  if (static_cast<int32_t>(ids.size()) < outputs.k) Rcpp::stop(kFewerNeighbours);
  for (int j = 0; j < outputs.k; ++j) store_neighbour(outputs, i, j, ids[j], distances[j]);
}

void write_self_neighbours(SearchOutputs& outputs, uint64_t i, const std::vector<int32_t>& ids,
                           const std::vector<float>& distances) {
  const int32_t self = static_cast<int32_t>(i);
  int stored = 0;
  for (size_t entry = 0; entry < ids.size() && stored < outputs.k; ++entry) {
    if (ids[entry] == self) continue;
    store_neighbour(outputs, i, stored, ids[entry], distances[entry]);
    ++stored;
  }
  if (stored < outputs.k) Rcpp::stop(kFewerNeighbours);
}

Rcpp::List make_search_result(const SearchOutputs& outputs, uint64_t n_query) {
  const int rows = static_cast<int>(n_query);
  if (outputs.use_r_matrices) {
    return Rcpp::List::create(Rcpp::Named("index") = outputs.index_matrix,
                              Rcpp::Named("distance") = outputs.distance_matrix,
                              Rcpp::Named("n_query") = rows);
  }
  return Rcpp::List::create(Rcpp::Named("n_query") = rows);
}

void check_search_request(int k, int block_size, bool self_search) {
  if (k < 1) Rcpp::stop("`k` must be at least 1");
  if (self_search && k == std::numeric_limits<int>::max()) {
    Rcpp::stop("`k` is too large for a self-search");
  }
  if (block_size < 1) Rcpp::stop(kBlockSizeTooSmall);
}

}  // namespace torvinex
