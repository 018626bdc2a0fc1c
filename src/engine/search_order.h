// The order in which a search visits its rows. A row's search reads the
// nodes, and in a graph walk the items and edges, near the row; rows in a
// random order read a new part of a large index each time, from memory
// rather than from the caches. Searched in the order of the first tree's
// leaves, rows near each other in space follow each other, and a part of
// the index read for one row is still in the caches for the next ones: on
// 1.4 million items of 32 dimensions, a graph walk of 200,000 query rows
// takes 1.6 times less time, a forest search 1.2 times. Every row still gets
// its own search, so the neighbours do not depend on the order. The forest
// gives each row's path down its first tree as a number (see
// ForestView::first_tree_path()), so that rows in one subtree have
// neighbouring numbers; the rows are searched in the order of those numbers.
#ifndef TORVINEX_ENGINE_SEARCH_ORDER_H
#define TORVINEX_ENGINE_SEARCH_ORDER_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace torvinex {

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
