// How the index library lays out the nodes of an index, in memory and in
// its file, as the build's renumbering and the check of index files read
// them. index_file.h computes the layout of a metric and dimension.
#ifndef TORVINEX_FOREST_NODE_LAYOUT_H
#define TORVINEX_FOREST_NODE_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace torvinex {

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

}  // namespace torvinex

#endif  // TORVINEX_FOREST_NODE_LAYOUT_H
