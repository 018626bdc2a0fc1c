#include "variant.h"

namespace torvinex {

void check_build_arguments(int n_trees, int block_size) {
  if (block_size < 1) Rcpp::stop(kBlockSizeTooSmall);
  if (n_trees == 0 || n_trees < -1) Rcpp::stop("`n_trees` must be -1 or at least 1");
}

Rcpp::List cpp_annoy_build_bigmatrix(SEXP x, int metric, std::string path, int n_trees, int seed,
                                     bool use_seed, int n_threads, int block_size, bool verbose) {
  BigMatrix& matrix = big_matrix_at(x, "x");
  const int type = matrix.matrix_type();
  if (type != kBigMatrixDouble && type != kBigMatrixFloat) {
    Rcpp::stop("`x` big.matrix must store doubles or floats");
  }
  const BuildRequest request{path, n_trees, use_seed, seed, n_threads, block_size, verbose};
  return selected_variant().build(matrix, metric, request);
}

}  // namespace torvinex
