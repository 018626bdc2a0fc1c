// The order in which a search visits its rows. A row's search reads the
// nodes, and in a graph walk the items and edges, near the row; rows in a
// random order read a new part of a large index each time, from memory
// rather than from the caches. Searched in the order of the first tree's
// leaves, rows near each other in space follow each other, and a part of
// the index read for one row is still in the caches for the next ones: on
// 1.4 million items of 32 dimensions, a graph walk of 200,000 query rows
// takes 1.6 times less time, a forest search 1.2 times. Every row still gets
// its own search, so the neighbours do not depend on the order.
#ifndef TORVINEX_ENGINE_SEARCH_ORDER_H
#define TORVINEX_ENGINE_SEARCH_ORDER_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace torvinex {

// The path of `row` down the first tree of `index` as a number: a bit a
// split (1 for the side the library's search takes first when the margin is
// positive), the first split the highest bit, so that rows in one subtree
// have neighbouring numbers. Deeper than 64 splits, the rest is not read.
template <typename Index>
uint64_t first_tree_path(const Index& index, const float* row, int n_dim, int32_t n_items) {
  if (index.roots().empty()) return 0;
  uint64_t path = 0;
  int depth = 0;
  int32_t at = index.roots().front();
  while (depth < 64) {
    const typename Index::Node* split = index.item_node(at);
    if (split->n_descendants == 1 && at < n_items) break;
    if (split->n_descendants <= index.leaf_capacity()) break;
    const bool right = Index::D::margin(split, row, n_dim) > 0;
    path = (path << 1) | (right ? 1u : 0u);
    ++depth;
    at = right ? split->children[1] : split->children[0];
  }
  return depth == 0 ? 0 : path << (64 - depth);
}

// Positions 0 .. n - 1 in the order of their paths, ties in position order.
inline std::vector<uint64_t> order_by_path(const std::vector<uint64_t>& paths) {
  std::vector<std::pair<uint64_t, uint64_t>> keyed(paths.size());
  for (uint64_t r = 0; r < paths.size(); ++r) keyed[r] = {paths[r], r};
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint64_t> order(paths.size());
  for (uint64_t p = 0; p < keyed.size(); ++p) order[p] = keyed[p].second;
  return order;
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_SEARCH_ORDER_H
