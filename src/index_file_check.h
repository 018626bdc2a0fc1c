// Structural validation of index files. The index library trusts every count
// and node number it reads from a file, so a damaged file, one read with
// another metric or dimension, or a crafted one could make a search read
// outside the mapping or never end. These checks refuse such a file before
// the library maps it.
#ifndef TORVINEX_INDEX_FILE_CHECK_H
#define TORVINEX_INDEX_FILE_CHECK_H

#include <Rcpp.h>

#include <cstdint>
#include <string>

namespace torvinex {

// The largest dimension an index may have. Every search keeps one node (16
// bytes and 4 per dimension) on the stack, and a build keeps three while it
// splits. Searches were measured to crash at 2,100,000 dimensions (not at
// 2,050,000) under an 8 MiB stack limit, on R's main thread and on a
// std::thread alike (glibc gives threads the limit's size), and at 600,000
// (not at 500,000) on a std::thread when the limit is unlimited (glibc then
// gives threads 2 MiB). 250,000 dimensions, a node of 1 MB, leaves half of
// the smaller stack free.
constexpr int kMaxIndexDimension = 250000;

// What the library will find in a valid file.
struct IndexFileSummary {
  int n_items;  // the item count its roots give
  int n_trees;  // the number of roots a search starts from
};

// Checks that the file at `path` is an index of the metric with code `metric`
// and dimension `n_dim` that the library can load and search safely, and
// throws an error that says what is wrong otherwise: besides the tree's
// structure, every value must be finite, split planes must have unit length
// and items what the metric stores beside them. A file found valid is
// remembered by its version (see file_version.h), metric and dimension, so
// opening it again unchanged skips the walk over its nodes.
IndexFileSummary validate_index_file(const std::string& path, int metric, int n_dim);

// validate_index_file(), and the file must hold `expected_items` items.
void check_index_file(const std::string& path, int metric, int n_dim, int expected_items);

// The library's node number type.
using NodeId = int32_t;

// What the library stores in a node beside its vector, which tells files of
// metrics with nodes of one size apart: the offset of a split plane
// (euclidean and manhattan alike), an item's squared length (angular), or the
// extra coordinate that turns inner products into angles (dot).
enum class NodeExtra { kPlaneOffset, kSquaredLength, kDotFactor };

// Where the library keeps a node's fields for one metric and dimension.
struct NodeLayout {
  const char* metric_name;
  size_t node_size;
  size_t children_offset;
  NodeId leaf_capacity;  // the most items a leaf lists in place of its vector
  size_t vector_offset;
  NodeExtra extra;
  size_t extra_offset;
};

// Taken from the library's own node types, and computed as its index's
// constructor computes its node size and leaf capacity.
NodeLayout node_layout(int metric, int n_dim);

// Refuses to build an index of more columns than kMaxIndexDimension.
void check_index_dimension(uint64_t n_dim);

// list(n_items, n_trees) of a valid index file, for adopting it.
Rcpp::List cpp_inspect_index_file(std::string path, int metric, int n_dim);

}  // namespace torvinex

#endif  // TORVINEX_INDEX_FILE_CHECK_H
