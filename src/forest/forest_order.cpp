// The canonical node order of a forest built side by side.
#include "forest/forest_order.h"

#include <algorithm>
#include <cstring>

namespace torvinex {
namespace {

// Lists a tree's nodes and rearranges the node array so that the trees lie one after another.
// tree_nodes() follows the child numbers stored in the nodes, so its lists must be taken before
// renumber_forest() rewrites those numbers. Renumbering assigns the new numbers, then rewrites
// children and roots while the nodes still lie at their old places, and moves the bytes last.
char* node_at(const NodeArray& array, NodeId id) {
  return array.nodes + static_cast<size_t>(id) * array.layout.node_size;
}

NodeId n_descendants(const NodeArray& array, NodeId id) {
  NodeId count;
  std::memcpy(&count, node_at(array, id), sizeof(count));
  return count;
}

bool is_split(const NodeArray& array, NodeId id) {
  return n_descendants(array, id) > array.layout.leaf_capacity;
}

NodeId child(const NodeArray& array, NodeId id, int side) {
  NodeId value;
  std::memcpy(&value, node_at(array, id) + array.layout.children_offset + side * sizeof(NodeId),
              sizeof(value));
  return value;
}

void set_child(const NodeArray& array, NodeId id, int side, NodeId value) {
  std::memcpy(node_at(array, id) + array.layout.children_offset + side * sizeof(NodeId), &value,
              sizeof(value));
}

}  // namespace

std::vector<NodeId> tree_nodes(const NodeArray& array, NodeId root) {
  std::vector<NodeId> nodes;
  std::vector<NodeId> pending{root};
  while (!pending.empty()) {
    const NodeId id = pending.back();
    pending.pop_back();
    nodes.push_back(id);
    if (!is_split(array, id)) continue;
    for (int side = 0; side < 2; ++side) {
      const NodeId next = child(array, id, side);
      // Numbers below n_items are items, which the list leaves out.
      if (next >= array.n_items) pending.push_back(next);
    }
  }
  // The stack visits nodes depth first, so ascending order has to be restored.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

NodeId renumber_forest(const NodeArray& array, NodeId n_nodes,
                       const std::vector<std::vector<NodeId>>& trees, std::vector<NodeId>& roots) {
  const NodeId first = array.n_items;
  const size_t n_tree_nodes = static_cast<size_t>(n_nodes - first);
  // new_number[i]: where the node now at first + i goes.
  std::vector<NodeId> new_number(n_tree_nodes, -1);
  NodeId next = first;
  for (const std::vector<NodeId>& tree : trees) {
    for (NodeId id : tree) new_number[static_cast<size_t>(id - first)] = next++;
  }
  const NodeId kept = next;
  for (NodeId& number : new_number) {
    // Unlisted nodes need numbers too: the moves below require a full permutation, with each node
    // in at most one tree.
    if (number < 0) number = next++;
  }
  auto renumbered = [&](NodeId id) { return new_number[static_cast<size_t>(id - first)]; };

  for (const std::vector<NodeId>& tree : trees) {
    for (NodeId id : tree) {
      // A leaf lists items from its children field on, so nothing there is a node to renumber.
      if (!is_split(array, id)) continue;
      for (int side = 0; side < 2; ++side) {
        const NodeId target = child(array, id, side);
        if (target >= first) set_child(array, id, side, renumbered(target));
      }
    }
  }
  for (NodeId& root : roots) root = renumbered(root);

  // Moves every node to its new number, one cycle of the permutation at a time.
  const size_t size = array.layout.node_size;
  std::vector<char> carried(size);
  std::vector<bool> placed(n_tree_nodes, false);
  for (size_t start = 0; start < n_tree_nodes; ++start) {
    if (placed[start]) continue;
    std::memcpy(carried.data(), node_at(array, first + static_cast<NodeId>(start)), size);
    size_t at = start;
    do {
      const size_t to = static_cast<size_t>(new_number[at] - first);
      // Puts the carried node in its new place and picks up the one that was there. With first =
      // 10 and new_number {12, 10, 11}, the node at 10 goes to 12, the one from 12 to 11 and the
      // one from 11 to 10, which closes the cycle.
      std::swap_ranges(carried.begin(), carried.end(), node_at(array, first + static_cast<NodeId>(to)));
      placed[at] = true;
      at = to;
    } while (at != start);
  }
  return kept;
}

}  // namespace torvinex
