// The walk of a search graph for one query at a time: seeds from the
// forest, then best-first expansion with a bounded result queue.
//
// The seeds are the items of the leaves the query falls in, up to `n_seeds`
// of them (what R's `search_k` gives a graph search): a descent costs one
// margin per level, where the library's own search would compute the
// distance to every item of a leaf (hundreds in high dimensions, as many as
// the walk itself). An `n_seeds` larger than those leaves hold takes further
// leaves in the library's best-first order over every tree, so that a large
// enough `n_seeds` seeds every item and the walk is exact even where the
// graph falls apart into pieces (well separated clusters) that no edge
// joins. What else seeds a walk depends on what is searched (WalkSeeds).
//
// A query row's walk also takes as many items as the forest's default search
// counts (k for each tree), in the forest's best-first order, so that it
// starts where that search would look: in the clusters of every tree's
// leaf, wherever the graph does not join them. That search computes the
// distance to every item of each whole leaf it reaches (up to the leaf
// capacity, about n_dim + 2: 566 items a query, measured on Fashion-MNIST,
// nearly 90% of a query's time at a small ef); the walk counts single items,
// and on tight or far clusters it answers no worse than that search.
//
// The effort knobs are `ef`, the size of the result queue (at least k), and
// `epsilon`, a slack on the distance: the walk expands the nearest candidate
// not yet expanded and stops when it is farther than (1 + epsilon) times the
// distance of the farthest of the ef nearest items found so far, and a
// candidate enters the queue of those to expand only within that bound. A
// larger ef keeps more near misses in play and so reaches a higher recall at
// a cost that grows about linearly with it, whatever the data's scale; the
// slack goes on past the queue's last item where the distances around the
// query are close together (in high dimensions, where the k-th and the
// ef-th distances differ little) at no cost in a queue to keep ordered.
// With epsilon 0 the walk stops at the queue's farthest item.
//
// Distances are the library's own for the metric, on the mapped item nodes,
// computed from a query node prepared as the library prepares one; the walk
// is a template over the forest (forest/forest_view.h), which gives it
// those nodes and distances and its seeds, instantiated in each variant
// unit, so it runs that variant's vector code.
#ifndef TORVINEX_ENGINE_GRAPH_WALK_H
#define TORVINEX_ENGINE_GRAPH_WALK_H

#include "engine/search_graph.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace torvinex {

// How a walk is seeded.
enum class WalkSeeds {
  // For any query: the leaves' items tree after tree, and then k more for
  // each tree, the first not seen yet that the library's best-first search
  // reaches, so that a query far from every indexed row (whose first leaf's
  // items can lie in another cluster than the nearest ones) starts in the
  // clusters the forest's own search would rank.
  kForestFloor,
  // For rows of the indexed data, which lie where the graph's edges lead: an
  // even share of the seeds from the leaf of each tree, and nothing more.
  // Leaves of several trees reach a row's own cluster far more often than
  // as many items of one leaf, for about two thirds of the floor's cost.
  kTreeShares
};

// One thread's walker: its visit marks (a generation stamp per item, so a
// new query clears nothing), queues and query node are allocated once.
template <typename Forest>
class GraphWalker {
 public:
  using Node = typename Forest::Node;
  using Entry = std::pair<float, int32_t>;  // raw distance, item

  GraphWalker(const Forest& forest, const SearchGraphView& graph, int n_dim, int ef, int n_seeds,
              WalkSeeds seeds, double epsilon = 0)
      : forest_(forest),
        graph_(graph),
        n_dim_(n_dim),
        ef_(ef),
        slack_(raw_slack(epsilon)),
        n_seeds_(n_seeds),
        seeds_(seeds),
        stamps_(graph.n_items(), 0),
        node_storage_(Forest::node_bytes(n_dim) / sizeof(double) + 1) {
    // No queue holds more items than the index, whatever `ef` is.
    const size_t most = std::min<size_t>(static_cast<size_t>(ef), graph.n_items());
    candidates_.reserve(most * 2);
    results_.reserve(most + 1);
  }

  // From the next search on, only items whose flag in `eligible` (one a
  // item) is set are kept and returned; the walk still passes through the
  // others. Null, the default, keeps every item.
  void set_eligible(const uint8_t* eligible) { eligible_ = eligible; }

  // From the next search on, every item the walk visits at a raw distance
  // of at most `raw_radius` is kept in within(), and the walk goes on
  // expanding while its nearest candidate lies within it, whatever the
  // queue keeps. The default, -infinity, keeps none.
  void set_radius(float raw_radius) { radius_ = raw_radius; }
  // The items of the last search within the radius, (raw distance, item),
  // in the order they were visited.
  const std::vector<Entry>& within() const { return within_; }

  // The `n` nearest items to `query` found, nearest first (ties by item),
  // with their distances as the library reports them; the queue holds
  // max(ef, n) items.
  void search(const float* query, int n, std::vector<int32_t>& ids, std::vector<float>& distances) {
    limit_ = std::max(ef_, n);
    Node* node = reinterpret_cast<Node*>(node_storage_.data());
    Forest::prepare_node(node, n_dim_, [&](float* values) {
      std::memcpy(values, query, sizeof(float) * n_dim_);
      return true;
    });
    next_generation();
    candidates_.clear();
    results_.clear();
    within_.clear();

    seed(node, query);
    if (seeds_ == WalkSeeds::kForestFloor) {
      // As many items as the forest's own search counts at its default
      // effort (n for each tree), taken from where it looks first.
      const int64_t forest_default = static_cast<int64_t>(forest_.roots().size()) * n;
      seed_best_first(node, query, static_cast<int>(std::min<int64_t>(forest_default, INT32_MAX)));
    }

    const auto nearer_first = std::greater<Entry>();
    // A walk that ends with fewer than n items (its part of the graph is
    // smaller, as among duplicated rows) takes further seeds and walks on.
    while (!candidates_.empty() ||
           (static_cast<int>(results_.size()) < n &&
            seed_best_first(node, query, n - static_cast<int>(results_.size())) > 0)) {
      const Entry nearest = candidates_.front();
      if (static_cast<int>(results_.size()) >= limit_ && beyond_bound(nearest) &&
          !(nearest.first <= radius_)) {
        break;
      }
      std::pop_heap(candidates_.begin(), candidates_.end(), nearer_first);
      candidates_.pop_back();
      // The next one to expand is most often the nearest left now.
      if (!candidates_.empty()) graph_.prefetch_neighbours(candidates_.front().second);
      const uint32_t* neighbours = graph_.neighbours(static_cast<uint64_t>(nearest.second));
      const uint32_t degree = graph_.degree(static_cast<uint64_t>(nearest.second));
      for (uint32_t j = 0; j < degree; ++j) {
        if (j + 1 < degree) __builtin_prefetch(forest_.item_node(neighbours[j + 1]));
        visit(node, static_cast<int32_t>(neighbours[j]));
      }
    }

    std::sort_heap(results_.begin(), results_.end());
    const size_t found = std::min(results_.size(), static_cast<size_t>(n));
    ids.clear();
    distances.clear();
    for (size_t j = 0; j < found; ++j) {
      ids.push_back(results_[j].second);
      distances.push_back(Forest::normalized_distance(results_[j].first));
    }
  }

 private:
  // Visits up to n_seeds items of the leaves that `query` falls in (see
  // ForestView::descend()): one tree after another, or with kTreeShares up
  // to an even share from each (what a tree leaves of its share goes to the
  // next); an item an earlier tree seeded costs nothing.
  void seed(const Node* node, const float* query) {
    leaves_.assign(forest_.roots().begin(), forest_.roots().end());
    // Every tree gives its share, so all are descended at once.
    if (seeds_ == WalkSeeds::kTreeShares) forest_.descend_together(leaves_, query);
    int budget = n_seeds_;
    const int64_t n_trees = static_cast<int64_t>(leaves_.size());
    const auto take = [this, node](int32_t item) { return seed_new(node, item); };
    for (int64_t tree = 0; tree < n_trees && budget > 0; ++tree) {
      // The seeds taken by the end of this tree, at most.
      const int64_t until =
          seeds_ == WalkSeeds::kTreeShares
              ? (static_cast<int64_t>(n_seeds_) * (tree + 1) + n_trees - 1) / n_trees
              : n_seeds_;
      const int share = static_cast<int>(until - (n_seeds_ - budget));
      const int32_t at = forest_.descend(leaves_[static_cast<size_t>(tree)], query);
      budget -= forest_.take_leaf(at, share, take);
    }
    if (budget > 0) seed_best_first(node, query, budget);
  }

  // Visits up to `budget` items not visited yet, from the leaves the library's
  // search reaches in its best-first order over the splits of every tree;
  // returns how many it visited.
  int seed_best_first(const Node* node, const float* query, int budget) {
    return forest_.take_best_first(query, budget, splits_,
                                   [this, node](int32_t item) { return seed_new(node, item); });
  }

  // The factor on raw distances that widens a distance as reported by
  // (1 + epsilon): the library's raw distances are the reported ones
  // (Manhattan) or their squares (Euclidean, angular).
  static float raw_slack(double epsilon) {
    const bool squared = Forest::normalized_distance(4.0f) == 2.0f;
    return static_cast<float>((1 + epsilon) * (squared ? 1 + epsilon : 1));
  }

  // Whether `entry` lies past the bound of a full queue: farther than its
  // farthest item (ties by item), or with a slack, than that item's
  // distance widened by it.
  bool beyond_bound(const Entry& entry) const {
    if (slack_ == 1) return entry > results_.front();
    return entry.first > results_.front().first * slack_;
  }

  void next_generation() {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }

  // Visits `item` unless this query has seen it; returns the items visited.
  int seed_new(const Node* query, int32_t item) {
    if (stamps_[static_cast<size_t>(item)] == generation_) return 0;
    visit(query, item);
    return 1;
  }

  // Takes an item not yet seen into the queues when it is among the ef
  // nearest so far.
  void visit(const Node* query, int32_t item) {
    uint32_t& stamp = stamps_[static_cast<size_t>(item)];
    if (stamp == generation_) return;
    stamp = generation_;
    const Entry entry(Forest::distance(query, forest_.item_node(item), n_dim_), item);
    const bool inside = entry.first <= radius_;
    const bool counts = eligible_ == nullptr || eligible_[item] != 0;
    if (inside && counts) within_.push_back(entry);
    const bool full = static_cast<int>(results_.size()) >= limit_;
    const bool kept = !full || entry < results_.front();
    if (!kept && !inside && (slack_ == 1 || beyond_bound(entry))) return;
    graph_.prefetch_offsets(static_cast<uint64_t>(item));
    candidates_.push_back(entry);
    std::push_heap(candidates_.begin(), candidates_.end(), std::greater<Entry>());
    if (!kept || !counts) return;
    results_.push_back(entry);
    std::push_heap(results_.begin(), results_.end());
    if (full) {
      std::pop_heap(results_.begin(), results_.end());
      results_.pop_back();
    }
  }

  Forest forest_;  // a copy, so that its nodes are one load away
  SearchGraphView graph_;
  int n_dim_;
  int ef_;
  float slack_;  // the bound's factor on raw distances (see raw_slack())
  int limit_ = 0;
  int n_seeds_;  // items the forest seeds the walk with, at most
  WalkSeeds seeds_;
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
  std::vector<double> node_storage_;
  std::vector<Entry> candidates_;  // min-heap: the nearest unexpanded on top
  std::vector<Entry> results_;     // max-heap: the farthest kept on top
  const uint8_t* eligible_ = nullptr;
  float radius_ = -std::numeric_limits<float>::infinity();
  std::vector<Entry> within_;      // the visited items within radius_
  typename Forest::SplitQueue splits_;  // the best-first seeds' queue
  std::vector<int32_t> leaves_;  // each tree's node on the way to the query's leaf
};

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_GRAPH_WALK_H
