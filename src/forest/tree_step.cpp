// The tree step's schedule.
#include "forest/tree_step.h"

namespace torvinex {

TreeSchedule::TreeSchedule(int n_trees, NodeId n_items) : n_trees_(n_trees), n_items_(n_items) {
  // With no items the node count already meets twice the items, so the cut is zero and next()
  // hands out no tree.
  if (n_trees < 0 && n_items <= 0) cut_ = 0;
}

int TreeSchedule::next() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int limit = n_trees_ >= 0 ? n_trees_ : cut_;
  // Until finished() sets the cut the limit stays -1 and numbers keep going out, so workers may
  // start trees that are later dropped.
  if (limit >= 0 && handed_out_ >= limit) return -1;
  const int tree = handed_out_++;
  // The slots grow under the lock, before the number is returned, so finished() can index them in
  // whatever order trees end.
  if (static_cast<size_t>(handed_out_) > roots_.size()) {
    roots_.resize(static_cast<size_t>(handed_out_), -1);
    nodes_.resize(static_cast<size_t>(handed_out_));
    done_.resize(static_cast<size_t>(handed_out_), false);
  }
  return tree;
}

void TreeSchedule::finished(int tree, NodeId root, std::vector<NodeId> nodes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t at = static_cast<size_t>(tree);
  roots_[at] = root;
  nodes_[at] = std::move(nodes);
  done_[at] = true;
  if (n_trees_ >= 0) return;
  // The rule of a single thread: before each tree, stop once the nodes
  // (items and the trees so far) reach twice the items.
  while (cut_ < 0 && static_cast<size_t>(counted_) < done_.size() && done_[counted_]) {
    counted_nodes_ += static_cast<int64_t>(nodes_[counted_].size());
    ++counted_;
    // With 100 items and trees of 40 nodes, the totals run 140, 180, 220; the third reaches 200,
    // so three trees are kept.
    if (static_cast<int64_t>(n_items_) + counted_nodes_ >= 2 * static_cast<int64_t>(n_items_)) {
      cut_ = counted_;
    }
  }
}

std::vector<NodeId> TreeSchedule::kept_roots() const {
  const size_t n_kept = static_cast<size_t>(n_trees_ >= 0 ? n_trees_ : cut_);
  return std::vector<NodeId>(roots_.begin(), roots_.begin() + n_kept);
}

std::vector<std::vector<NodeId>> TreeSchedule::take_kept_nodes() {
  // Shrinking discards the nodes of trees beyond the cut before the rest are moved out.
  nodes_.resize(static_cast<size_t>(n_trees_ >= 0 ? n_trees_ : cut_));
  return std::move(nodes_);
}

}  // namespace torvinex
