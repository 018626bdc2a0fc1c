// The leaves of a loaded index's forest, read tree after tree, as the first
// graph of a refinement takes them (see join_leaves() in refine.h).
#ifndef TORVINEX_ENGINE_FOREST_LEAVES_H
#define TORVINEX_ENGINE_FOREST_LEAVES_H

#include "engine/refine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvinex {

// The leaves of every tree of `index`, whose items are 0 .. n_items - 1, each
// tree's from its left to its right. A split's child that is an item alone
// is a leaf of one item.
template <typename Index>
ForestLeaves forest_leaves(const Index& index, int32_t n_items) {
  using Node = typename Index::Node;
  ForestLeaves leaves;
  leaves.items.reserve(index.roots().size() * static_cast<size_t>(n_items));
  std::vector<int32_t> pending;
  for (const int32_t root : index.roots()) {
    pending.assign(1, root);
    while (!pending.empty()) {
      const int32_t at = pending.back();
      pending.pop_back();
      const Node* node = index.item_node(at);
      if (node->n_descendants == 1 && at < n_items) {
        leaves.items.push_back(at);
      } else if (node->n_descendants <= index.leaf_capacity()) {
        // The library lists a leaf's items from its `children` field on, over
        // the space of the vector.
        const int32_t* items = reinterpret_cast<const int32_t*>(
            reinterpret_cast<const char*>(node) + offsetof(Node, children));
        leaves.items.insert(leaves.items.end(), items, items + node->n_descendants);
      } else {
        pending.push_back(node->children[1]);
        pending.push_back(node->children[0]);
        continue;
      }
      leaves.offsets.push_back(leaves.items.size());
    }
    leaves.tree_ends.push_back(leaves.offsets.size() - 1);
  }
  return leaves;
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_FOREST_LEAVES_H
