// The canonical node order of a forest. Trees built side by side take node
// numbers in the order their threads allocate them; renumbering the nodes
// afterwards (trees in their own order, each tree's nodes in the order its
// one thread allocated them) makes the file independent of the thread count.
#ifndef TORVINEX_FOREST_FOREST_ORDER_H
#define TORVINEX_FOREST_FOREST_ORDER_H

#include "forest/node_layout.h"

#include <vector>

namespace torvinex {

// The nodes of an index being built, in memory: items 0 .. n_items - 1, then
// the trees' nodes.
struct NodeArray {
  char* nodes;
  NodeLayout layout;
  NodeId n_items;
};

// The nodes of the tree whose root is `root` (items excluded), in ascending
// order. A node is a split when it has more descendants than a leaf can list
// (a root counts every item), as the library's search reads it.
std::vector<NodeId> tree_nodes(const NodeArray& array, NodeId root);

// Renumbers the `n_nodes - n_items` tree nodes in place so that the nodes of
// `trees[0]` come first, then those of `trees[1]` and so on, each tree's in
// its listed order; split nodes' children are renumbered with them, item
// numbers stay. Nodes in no listed tree are moved after the last one. Returns
// the node count of the listed trees with the items, and sets each root in
// `roots` (the listed trees' roots, in the same order) to its new number.
NodeId renumber_forest(const NodeArray& array, NodeId n_nodes,
                       const std::vector<std::vector<NodeId>>& trees, std::vector<NodeId>& roots);

}  // namespace torvinex

#endif  // TORVINEX_FOREST_FOREST_ORDER_H
