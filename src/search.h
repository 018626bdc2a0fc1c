// The block-wise k-nearest-neighbour search of a loaded index and the
// destinations that receive its neighbour numbers and distances.
#ifndef TORVINEX_SEARCH_H
#define TORVINEX_SEARCH_H

#include "matrix_access.h"

#include <memory>
#include <vector>

namespace torvinex {

// Writes search results into a caller's big.matrix (sub-matrix views and
// separated columns included).
template <typename T>
class BigMatrixWriter {
 public:
  explicit BigMatrixWriter(BigMatrix& matrix) : view_(matrix) {}
  void write(uint64_t row, uint64_t col, T value) { view_.at(row, col) = value; }

 private:
  BigMatrixView<T> view_;
};

// Where the results of one search call go: new R matrices, or caller-supplied
// big.matrix outputs (the distance output being optional).
struct SearchOutputs {
  int k = 0;
  bool use_r_matrices = true;
  uint64_t n_query = 0;
  Rcpp::IntegerVector index_matrix;
  Rcpp::NumericVector distance_matrix;
  std::unique_ptr<BigMatrixWriter<int32_t>> index_writer;
  std::unique_ptr<BigMatrixWriter<double>> distance_writer;
};

// NULL gives nullptr; otherwise the BigMatrix behind the external pointer.
BigMatrix* resolve_output_bigmatrix(SEXP argument, const char* label);

// Checks the big.matrix outputs against n_query x k, or allocates R matrices
// when there is no index output.
SearchOutputs prepare_search_outputs(uint64_t n_query, int k, BigMatrix* index_bm,
                                     BigMatrix* distance_bm);

// Stores the first k neighbours of query row i.
void write_query_neighbours(SearchOutputs& outputs, uint64_t i, const std::vector<int32_t>& ids,
                            const std::vector<float>& distances);

// Stores k neighbours of indexed item i, leaving out the item itself.
void write_self_neighbours(SearchOutputs& outputs, uint64_t i, const std::vector<int32_t>& ids,
                           const std::vector<float>& distances);

Rcpp::List make_search_result(const SearchOutputs& outputs, uint64_t n_query);

// Refuses values of `k` and `block_size` that would give no meaningful search,
// before anything reaches the index library.
void check_search_request(int k, int block_size, bool self_search);

// Answers a k-nearest-neighbour request against a loaded index holding n_ref
// items of n_dim coordinates: for every query row, or for every indexed item
// when `self_search` is true.
template <typename Index>
Rcpp::List search_annoy_index(const Index& index, int n_ref, int n_dim,
                              bool self_search, SEXP xpQuery, SEXP query, int k, int search_k,
                              SEXP xpIndex, SEXP xpDistance, int block_size, bool verbose) {
  if (n_ref < 1 || n_dim < 1) Rcpp::stop("Indexed reference metadata is invalid");
  BigMatrix* index_bm = resolve_output_bigmatrix(xpIndex, "xpIndex");
  BigMatrix* distance_bm = resolve_output_bigmatrix(xpDistance, "xpDistance");

  std::unique_ptr<QueryProvider> queries;
  uint64_t n_query = static_cast<uint64_t>(n_ref);
  if (!self_search) {
    queries = make_query_provider(xpQuery, query);
    if (queries->n_cols() != static_cast<uint64_t>(n_dim)) {
      Rcpp::stop("`query` must have the same number of columns as the indexed reference matrix");
    }
    n_query = queries->n_rows();
  }
  SearchOutputs outputs = prepare_search_outputs(n_query, k, index_bm, distance_bm);

  std::vector<float> row(n_dim, 0.0f);
  std::vector<int32_t> ids;
  std::vector<float> distances;
  const char* progress = "Searching Annoy index: block %zu/%zu (%zu queries)\n";
  for_each_row_in_blocks(n_query, block_size, verbose, progress, [&](uint64_t i) {
    ids.clear();
    distances.clear();
    if (self_search) {
      index.get_nns_by_item(static_cast<int32_t>(i), static_cast<size_t>(k) + 1, search_k, &ids,
                            &distances);
      write_self_neighbours(outputs, i, ids, distances);
    } else {
      queries->fill_row(i, row);
      index.get_nns_by_vector(row.data(), static_cast<size_t>(k), search_k, &ids, &distances);
      write_query_neighbours(outputs, i, ids, distances);
    }
  });
  return make_search_result(outputs, n_query);
}

}  // namespace torvinex

#endif  // TORVINEX_SEARCH_H
