/*
 * Checks a request for an on-disk index and hands it to the selected variant, which does the
 * building. Both cpp_ entry points pack their arguments into a BuildJob and meet in
 * build_with_variant, which checks the arguments, the reference's dimension and the expected file
 * size, in that order, before the variant runs. The two stop functions word the errors for a bad
 * row and a full disk.
 */
#include "file_descriptor.h"
#include "index_file.h"
#include "progress.h"
#include "variant.h"

#include <cmath>

namespace torvinex {
namespace {

constexpr uint64_t kMaxNodes = 0x7fffffffULL;

// Divides by 1024 until the value falls below it, so 1536 gives "1.5 KB"; the cap on `unit` keeps
// anything larger in TB.
std::string format_bytes(double bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// The rows of the reference behind `x` (a big.matrix or an FBM's description).
std::unique_ptr<QueryProvider> reference_rows(SEXP x) {
  return make_rows(x, kReferenceLabel, "x");
}

Rcpp::List build_with_variant(SEXP x, int metric, const BuildJob& job) {
  check_build_arguments(job.n_trees, job.block_size);
  check_not_loaded_by_handle(job.path);
  const std::unique_ptr<QueryProvider> rows = reference_rows(x);
  check_index_dimension(rows->n_cols());
  const int n_dim = static_cast<int>(rows->n_cols());
  const NodeLayout layout = node_layout(metric, n_dim);
  rows->limit_values(layout.metric_name);
  // Node size and leaf capacity depend on the metric and the dimension, so this estimate has to
  // follow the dimension check and the layout.
  check_build_size(job.path, rows->n_rows(), job.n_trees, layout.node_size,
                   static_cast<uint64_t>(layout.leaf_capacity));
  return selected_variant().build(metric, *rows, job);
}

}  // namespace

void check_build_arguments(int n_trees, int block_size) {
  if (block_size < 1) Rcpp::stop(kBlockSizeTooSmall);
  if (n_trees == 0 || n_trees < -1) Rcpp::stop("`n_trees` must be -1 or at least 1");
}

void check_build_size(const std::string& path, uint64_t n_rows, int n_trees, uint64_t node_bytes,
                      uint64_t leaf_capacity) {
  // Leaves hold between half the leaf capacity and all of it, and a tree has
  // about as many splits as leaves; -1 trees stop at twice the rows in nodes.
  const double per_tree = 4.0 * static_cast<double>(n_rows) /
                              static_cast<double>(std::max<uint64_t>(leaf_capacity, 2)) + 2;
  // With 1,000,000 rows and a leaf capacity of 100, per_tree is 40,002, so 50 trees come to
  // 3,000,100 nodes: one per row plus the trees' own.
  const double nodes = n_trees == -1
                           ? 2.0 * static_cast<double>(n_rows) + per_tree
                           : static_cast<double>(n_rows) + static_cast<double>(n_trees) * per_tree;
  if (nodes > static_cast<double>(kMaxNodes)) {
    Rcpp::stop("`n_trees` is too large for an index of %llu rows: its file would need more "
               "than 2^31 nodes",
               static_cast<unsigned long long>(n_rows));
  }
  const double needed = nodes * static_cast<double>(node_bytes);
  const std::string directory = directory_of(path);
  const double available = free_disk_bytes(directory);
  // A negative value means the free space could not be read; the build then goes ahead without
  // this check.
  if (available >= 0 && needed > available) {
    Rcpp::stop("Not enough disk space for the index: it needs about %s and %s has %s free",
               format_bytes(needed), directory, format_bytes(available));
  }
}

void stop_build_row(const BuildJob& job, uint64_t row, const std::string& message) {
  if (!job.name_failing_row) Rcpp::stop(message);
  // `row` counts from 0, while the message counts from 1 as R does.
  Rcpp::stop("%s (row %llu)", message.c_str(), static_cast<unsigned long long>(row) + 1);
}

void stop_disk_full(const std::string& path) {
  Rcpp::stop("The disk holding %s filled up while the index was built; free some space or "
             "build it elsewhere",
             directory_of(path));
}

Rcpp::List cpp_annoy_build_bigmatrix(SEXP x, int metric, std::string path, int n_trees, int seed,
                                     bool use_seed, int n_threads, int block_size, bool verbose) {
  // The job holds only a pointer to this printer, so it must outlive the build.
  BlockLinePrinter lines("Building Annoy index: block %zu/%zu (%zu rows)\n");
  // One thread writes the library's own file for the seed; more build an
  // ordered forest.
  const BuildJob job{path,       n_trees, use_seed, seed,   std::max(n_threads, 1),
                     n_threads > 1, block_size, false, verbose ? &lines : nullptr};
  return build_with_variant(x, metric, job);
}

Rcpp::List cpp_annoy_build_index(SEXP x, int metric, std::string path, int n_trees, int seed,
                                 int n_threads, int block_size, SEXP progress) {
  if (n_threads < 1) Rcpp::stop("`n_threads` must be at least 1");
  const std::unique_ptr<ProgressSink> sink = make_progress_callback(progress);
  // The flag after n_threads is fixed to true here, where the other entry point derives it from
  // n_threads > 1, so even one thread builds an ordered forest.
  const BuildJob job{path, n_trees, true, seed, n_threads, true, block_size, true, sink.get()};
  return build_with_variant(x, metric, job);
}

}  // namespace torvinex
