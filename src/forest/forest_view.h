// A loaded forest as the engine's searches take it (engine/search.h,
// graph_walk.h, exact_search.h, radius_search.h): nodes to measure
// distances on, the items, the forest's own search, and the candidates the
// forest gives a graph walk and a search in path order. The engine names
// no field of the library's nodes and none of its distance functions: it
// calls the members below, which read them through ForestTraits.
//
// A view holds a reference to the index and is copied into each thread's
// walker; every member is const and reads the mapped index alone, so views
// are shared freely between threads.
#ifndef TORVINEX_FOREST_FOREST_VIEW_H
#define TORVINEX_FOREST_FOREST_VIEW_H

#include "forest/forest_traits.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace torvinex {

template <typename Index>
class ForestView {
 public:
  using Traits = ForestTraits<Index>;
  using Node = typename Traits::Node;
  // The best-first queue of the splits still to explore: (priority, node).
  using SplitQueue = std::vector<std::pair<float, int32_t>>;

  // The failure of a row that found fewer than k neighbours.
  static constexpr const char* kFewerNeighbours = "Annoy returned fewer than `k` neighbours";

  // The forest of `index`, whose n_items items have n_dim coordinates.
  ForestView(const Index& index, int n_dim, int32_t n_items)
      : index_(&index), n_dim_(n_dim), n_items_(n_items) {}

  // Nodes of n_dim coordinates, in storage of at least node_bytes(n_dim)
  // bytes aligned for doubles. They need no index: an exact search of rows
  // without one measures them alike.
  static size_t node_bytes(int n_dim) { return Traits::node_bytes(n_dim); }

  // Prepares `node` as the library prepares a query's: its fields cleared,
  // its vector written by fill(values), then finished from the vector.
  // Returns false, leaving the node unfinished, when fill returns false.
  template <typename Fill>
  static bool prepare_node(Node* node, int n_dim, Fill fill) {
    Traits::D::template zero_value<Node>(node);
    if (!fill(node->v)) return false;
    Traits::D::init_node(node, n_dim);
    return true;
  }

  // The library's raw distance between two nodes, and the distance it
  // reports for a raw one.
  static float distance(const Node* a, const Node* b, int n_dim) {
    return Traits::D::distance(a, b, n_dim);
  }
  static float normalized_distance(float raw) { return Traits::D::normalized_distance(raw); }

  // The node of item `item` where the index is mapped.
  const Node* item_node(int32_t item) const { return index_->item_node(item); }
  // Item `item`'s coordinates into `row` (n_dim floats).
  void get_item(int32_t item, float* row) const { index_->get_item(item, row); }
  // The distance between two items, as the library reports it.
  float get_distance(int32_t a, int32_t b) const { return index_->get_distance(a, b); }

  // The forest's own search, by item or by vector: the n nearest it finds
  // inspecting search_k nodes (-1: the library's default), nearest first.
  void get_nns_by_item(int32_t item, size_t n, int search_k, std::vector<int32_t>* ids,
                       std::vector<float>* distances) const {
    index_->get_nns_by_item(item, n, search_k, ids, distances);
  }
  void get_nns_by_vector(const float* row, size_t n, int search_k, std::vector<int32_t>* ids,
                         std::vector<float>* distances) const {
    index_->get_nns_by_vector(row, n, search_k, ids, distances);
  }

  // The path of `row` down the first tree as a number (see
  // engine/search_order.h): a bit a split (1 for the side the library's
  // search takes first when the margin is positive), the first split the
  // highest bit, so that rows in one subtree have neighbouring numbers.
  // Deeper than 64 splits, the rest is not read.
  uint64_t first_tree_path(const float* row) const {
    if (index_->roots().empty()) return 0;
    uint64_t path = 0;
    int depth = 0;
    int32_t at = index_->roots().front();
    while (depth < 64) {
      const Node* split = index_->item_node(at);
      if (split->n_descendants == 1 && at < n_items_) break;
      if (split->n_descendants <= index_->leaf_capacity()) break;
      const bool right = Traits::D::margin(split, row, n_dim_) > 0;
      path = (path << 1) | (right ? 1u : 0u);
      ++depth;
      at = right ? split->children[1] : split->children[0];
    }
    return depth == 0 ? 0 : path << (64 - depth);
  }

  // The trees' roots, one a tree, where a walk's descents start.
  const std::vector<int32_t>& roots() const { return index_->roots(); }

  // The node where the descent of `query` from node `at` ends: an item, or a
  // leaf listing items, following at each split the side the library's
  // search explores first.
  int32_t descend(int32_t at, const float* query) const {
    for (;;) {
      const Node* split = index_->item_node(at);
      if (split->n_descendants <= index_->leaf_capacity()) return at;
      at = Traits::D::margin(split, query, n_dim_) > 0 ? split->children[1] : split->children[0];
    }
  }

  // Descends every tree from the nodes in `at` to where descend() ends, all
  // of them a level at a time, each tree's next node asked for as soon as it
  // is known: the trees then wait on their nodes' memory together rather
  // than one after another.
  void descend_together(std::vector<int32_t>& at, const float* query) const {
    for (bool moved = true; moved;) {
      moved = false;
      for (int32_t& node : at) {
        const Node* split = index_->item_node(node);
        if (split->n_descendants <= index_->leaf_capacity()) continue;
        node = Traits::D::margin(split, query, n_dim_) > 0 ? split->children[1]
                                                           : split->children[0];
        prefetch_node(node);
        moved = true;
      }
    }
  }

  // Offers take(item) the items of the node `at` where a descent ended (an
  // item, or a leaf's items in their order) while fewer than `limit` were
  // taken; take returns 1 for an item it took, 0 otherwise. Returns how many
  // were taken.
  template <typename Take>
  int take_leaf(int32_t at, int limit, Take&& take) const {
    const Node* leaf = index_->item_node(at);
    if (leaf->n_descendants == 1 && at < n_items_) return limit > 0 ? take(at) : 0;
    const int32_t* items = Traits::leaf_items(leaf);
    int taken = 0;
    for (int32_t j = 0; j < leaf->n_descendants && taken < limit; ++j) taken += take(items[j]);
    return taken;
  }

  // Offers take(item) the items of the leaves that the library's search
  // reaches in its best-first order over the splits of every tree, until
  // `budget` were taken (see take_leaf()); `splits` is the caller's queue,
  // cleared first. Returns how many were taken.
  template <typename Take>
  int take_best_first(const float* query, int budget, SplitQueue& splits, Take&& take) const {
    const int wanted = budget;
    splits.clear();
    for (const int32_t root : index_->roots()) {
      splits.emplace_back(Traits::D::template pq_initial_value<float>(), root);
    }
    std::make_heap(splits.begin(), splits.end());
    while (budget > 0 && !splits.empty()) {
      std::pop_heap(splits.begin(), splits.end());
      const std::pair<float, int32_t> top = splits.back();
      splits.pop_back();
      const Node* split = index_->item_node(top.second);
      if (split->n_descendants <= index_->leaf_capacity() ||
          (split->n_descendants == 1 && top.second < n_items_)) {
        budget -= take_leaf(top.second, budget, take);
      } else {
        const float margin = Traits::D::margin(split, query, n_dim_);
        splits.emplace_back(Traits::D::pq_distance(top.first, margin, 1), split->children[1]);
        std::push_heap(splits.begin(), splits.end());
        splits.emplace_back(Traits::D::pq_distance(top.first, margin, 0), split->children[0]);
        std::push_heap(splits.begin(), splits.end());
      }
    }
    return wanted - budget;
  }

 private:
  // Asks for every cache line of node `at`.
  void prefetch_node(int32_t at) const {
    const size_t bytes = Traits::node_bytes(n_dim_);
    const char* node = reinterpret_cast<const char*>(index_->item_node(at));
    for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(node + offset);
    __builtin_prefetch(node + bytes - 1);
  }

  const Index* index_;
  int n_dim_;
  int32_t n_items_;
};

}  // namespace torvinex

#endif  // TORVINEX_FOREST_FOREST_VIEW_H
