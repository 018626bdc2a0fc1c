// Streams a reference big.matrix into an on-disk index, block by block, and
// builds its trees in the file.
#include "matrix_access.h"

#include <cstdlib>

namespace torvinex {
namespace {

constexpr const char* kBuildProgress = "Building Annoy index: block %zu/%zu (%zu rows)\n";

template <typename Metric, typename T>
Rcpp::List build_annoy_index(BigMatrix& matrix, const std::string& path, int n_trees,
                             bool use_seed, int seed, int n_threads, int block_size,
                             bool verbose) {
  const BigMatrixView<T> view(matrix);
  check_matrix_shape(view.n_rows(), view.n_cols(), kReferenceLabel);
  const int n_ref = static_cast<int>(view.n_rows());
  const int n_dim = static_cast<int>(view.n_cols());

  AnnoyIndexOf<Metric> index(n_dim);
  // A negative seed is sign-extended to the generator's 64-bit seed.
  if (use_seed) index.set_seed(static_cast<uint64_t>(static_cast<int64_t>(seed)));
  std::vector<float> row(n_dim, 0.0f);

  char* error = nullptr;
  if (!index.on_disk_build(path.c_str(), &error)) {
    stop_with_annoy_error("Failed to initialize Annoy on-disk build", error);
  }
  for_each_row_in_blocks(view.n_rows(), block_size, verbose, kBuildProgress, [&](uint64_t i) {
    read_big_matrix_row(view, i, row, kReferenceLabel);
    error = nullptr;
    if (!index.add_item(static_cast<int32_t>(i), row.data(), &error)) {
      stop_with_annoy_error("Failed to add an item to the Annoy index", error);
    }
  });
  error = nullptr;
  if (!index.build(n_trees, n_threads, &error)) {
    stop_with_annoy_error("Failed to build the Annoy index", error);
  }
  std::free(error);
  index.unload();
  return Rcpp::List::create(Rcpp::Named("n_ref") = n_ref, Rcpp::Named("n_dim") = n_dim);
}

}  // namespace

Rcpp::List cpp_annoy_build_bigmatrix(SEXP x, int metric, std::string path, int n_trees, int seed,
                                     bool use_seed, int n_threads, int block_size, bool verbose) {
  BigMatrix& matrix = big_matrix_at(x, "x");
  const int type = matrix.matrix_type();
  if (type != kBigMatrixDouble && type != kBigMatrixFloat) {
    Rcpp::stop("`x` big.matrix must store doubles or floats");
  }
  return with_metric(metric, [&](auto tag) {
    using Metric = typename decltype(tag)::type;
    // Refused here so that a bad value never truncates the file at `path`.
    if (block_size < 1) Rcpp::stop(kBlockSizeTooSmall);
    if (n_trees == 0 || n_trees < -1) Rcpp::stop("`n_trees` must be -1 or at least 1");
    if (type == kBigMatrixDouble) {
      return build_annoy_index<Metric, double>(matrix, path, n_trees, use_seed, seed, n_threads,
                                               block_size, verbose);
    }
    return build_annoy_index<Metric, float>(matrix, path, n_trees, use_seed, seed, n_threads,
                                            block_size, verbose);
  });
}

}  // namespace torvinex
