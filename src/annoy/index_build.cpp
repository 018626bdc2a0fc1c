// The checks before a build, its failures' texts, and the choice of variant
// that builds it.
#include "annoy/index_build.h"

#include "annoy/handle.h"
#include "annoy/variant.h"
#include "engine/failure.h"
#include "files/file_descriptor.h"
#include "files/index_file.h"

#include <cmath>
#include <limits>
#include <new>

namespace torvinex {
namespace {

// The largest signed 32-bit value, 2^31 - 1, since items and nodes are numbered with int32_t.
constexpr uint64_t kMaxNodes = 0x7fffffffULL;

// Divides by 1024 until the value drops below 1024 or the unit is TB, so 1536 gives "1.5 KB" and
// anything larger than a terabyte stays in TB. Plain bytes print without a decimal.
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

}  // namespace

// A block size of zero must stop here, because build_annoy_index() divides row numbers by it. For
// the trees, -1 is the one negative value let through.
void check_build_arguments(int n_trees, int block_size) {
  if (block_size < 1) fail(kBlockSizeTooSmall);
  if (n_trees == 0 || n_trees < -1) fail("`n_trees` must be -1 or at least 1");
}

// For 1,000,000 rows and a leaf capacity of 100, a tree counts 40,002 nodes: 10 trees give
// 1,400,020 nodes in all, and -1 gives 2,040,002. The sums are done in double, so a huge row or
// tree count cannot wrap around before the limit is tested.
double estimated_index_bytes(uint64_t n_rows, int n_trees, uint64_t node_bytes,
                             uint64_t leaf_capacity) {
  // Leaves hold between half the leaf capacity and all of it, and a tree has
  // about as many splits as leaves; -1 trees stop at twice the rows in nodes.
  const double per_tree = 4.0 * static_cast<double>(n_rows) /
                              static_cast<double>(std::max<uint64_t>(leaf_capacity, 2)) + 2;
  const double nodes = n_trees == -1
                           ? 2.0 * static_cast<double>(n_rows) + per_tree
                           : static_cast<double>(n_rows) + static_cast<double>(n_trees) * per_tree;
  if (nodes > static_cast<double>(kMaxNodes)) {
    fail("`n_trees` is too large for an index of %llu rows: its file would need more "
               "than 2^31 nodes",
               static_cast<unsigned long long>(n_rows));
  }
  return nodes * static_cast<double>(node_bytes);
}

double estimated_index_bytes(const Metric& metric, int n_dim, uint64_t n_rows, int n_trees) {
  const NodeLayout layout = node_layout(metric.library_kind(), n_dim);
  return estimated_index_bytes(n_rows, n_trees, layout.node_size,
                               static_cast<uint64_t>(layout.leaf_capacity));
}

// The estimate comes first, so the node limit holds even when the free space is reported as
// negative, which skips the disk comparison.
void check_build_size(const std::string& path, uint64_t n_rows, int n_trees, uint64_t node_bytes,
                      uint64_t leaf_capacity) {
  const double needed = estimated_index_bytes(n_rows, n_trees, node_bytes, leaf_capacity);
  const std::string directory = directory_of(path);
  const double available = free_disk_bytes(directory);
  if (available >= 0 && needed > available) {
    fail("Not enough disk space for the index: it needs about %s and %s has %s free",
               format_bytes(needed), directory, format_bytes(available));
  }
}

// Rows are counted from 0 inside the build and from 1 in the message. The message goes in as an
// argument, so a percent sign in it is not read as a format.
void stop_build_row(uint64_t row, const std::string& message) {
  fail("%s (row %llu)", message.c_str(), static_cast<unsigned long long>(row) + 1);
}

void stop_disk_full(const std::string& path) {
  fail("The disk holding %s filled up while the index was built; free some space or "
             "build it elsewhere",
             directory_of(path));
}

void report_tree_step(ProgressSink& progress, std::chrono::steady_clock::time_point started) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  progress.report(ProgressSink::Stage::trees, elapsed.count(),
                  std::numeric_limits<double>::quiet_NaN());
}

BuiltIndex build_index(RowSource& rows, const Metric& metric, const BuildJob& job) {
  // Must precede the cast, which would otherwise narrow an unchecked 64-bit width to int.
  check_index_dimension(rows.n_cols());
  const int n_dim = static_cast<int>(rows.n_cols());
  // Set before the variant's build reads the rows, which it takes as const.
  rows.limit_values(metric, job.floor_rows);
  const NodeLayout layout = node_layout(metric.library_kind(), n_dim);
  check_build_size(job.path, rows.n_rows(), job.n_trees, layout.node_size,
                   static_cast<uint64_t>(layout.leaf_capacity));
  // Memory that runs out elsewhere than in the file's growth (MemoryFull)
  // stops the build as clearly.
  try {
    // Only std::bad_alloc is reworded below; other exceptions reach the caller unchanged.
    return selected_variant().build(metric, rows, job);
  } catch (const std::bad_alloc&) {
    fail("Not enough memory to build the index; free memory (or raise the address space "
         "limit) and build again");
  }
}

}  // namespace torvinex
