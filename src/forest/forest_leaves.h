// The leaves of a loaded index's forest, read tree after tree, as the first
// graph of a refinement takes them (see join_leaves() in engine/refine.h).
#ifndef TORVINEX_FOREST_FOREST_LEAVES_H
#define TORVINEX_FOREST_FOREST_LEAVES_H

#include "engine/refine.h"
#include "forest/forest_traits.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvinex {

// The leaves of every tree of `index`, whose items are 0 .. n_items - 1, each
// tree's from its left to its right. A split's child that is an item alone
// is a leaf of one item.
template <typename Index>
ForestLeaves forest_leaves(const Index& index, int32_t n_items) {
  using Traits = ForestTraits<Index>;
  using Node = typename Traits::Node;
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
        const int32_t* items = Traits::leaf_items(node);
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

#endif  // TORVINEX_FOREST_FOREST_LEAVES_H
