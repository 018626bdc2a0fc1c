// Streams a reference big.matrix into an on-disk index, block by block, and
// builds its trees in the file.
#ifndef TORVINEX_BUILD_H
#define TORVINEX_BUILD_H

#include "matrix_access.h"

#include <cstdlib>

namespace torvinex {

// Refuses a block size or tree count that the build cannot use, before the
// file at the target path is touched.
void check_build_arguments(int n_trees, int block_size);

// Builds an index of type Index (its metric and instruction set fixed by the
// type) from a big.matrix storing T, writing it in place at `path`.
template <typename Index, typename T>
Rcpp::List build_annoy_index(BigMatrix& matrix, const std::string& path, int n_trees,
                             bool use_seed, int seed, int n_threads, int block_size,
                             bool verbose) {
  const BigMatrixView<T> view(matrix);
  check_matrix_shape(view.n_rows(), view.n_cols(), kReferenceLabel);
  const int n_ref = static_cast<int>(view.n_rows());
  const int n_dim = static_cast<int>(view.n_cols());

  Index index(n_dim);
  // A negative seed is sign-extended to the generator's 64-bit seed.
  if (use_seed) index.set_seed(static_cast<uint64_t>(static_cast<int64_t>(seed)));
  std::vector<float> row(n_dim, 0.0f);

  char* error = nullptr;
  if (!index.on_disk_build(path.c_str(), &error)) {
    stop_with_annoy_error("Failed to initialize Annoy on-disk build", error);
  }
  const char* progress = "Building Annoy index: block %zu/%zu (%zu rows)\n";
  for_each_row_in_blocks(view.n_rows(), block_size, verbose, progress, [&](uint64_t i) {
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

}  // namespace torvinex

#endif  // TORVINEX_BUILD_H
