// The tree step of a build whose trees are built side by side by worker
// threads (see tree_build_policy.h): which tree each worker builds next and
// how many trees the forest keeps. The workers run on the thread runner.
#ifndef TORVINEX_FOREST_TREE_STEP_H
#define TORVINEX_FOREST_TREE_STEP_H

#include "forest/node_layout.h"

#include <functional>
#include <mutex>
#include <vector>

namespace torvinex {

// What the caller of a build gives its tree step.
struct TreeStep {
  int n_threads = 1;
  // Called on the R thread about every 50 ms while the workers run; it may
  // throw (an interrupt, a progress callback's error, a full disk), which
  // stops the workers before the exception leaves the step.
  std::function<void()> tick = [] {};
};

// Thrown inside a worker when the step was told to stop; it unwinds the
// worker's tree and ends the worker quietly.
class TreeStepStopped {};

// Hands out tree numbers 0, 1, 2, ... and keeps each finished tree's root and
// nodes. With a fixed count the forest keeps that many trees. With n_trees
// = -1 it keeps as many as one thread building trees in order would: trees
// are added until the nodes reach twice the items, counted over the first
// trees in their own order, so the count does not depend on which trees
// finished first; trees started beyond it are dropped.
class TreeSchedule {
 public:
  TreeSchedule(int n_trees, NodeId n_items);

  // The number of the next tree to build, or -1 when no more are needed.
  int next();
  void finished(int tree, NodeId root, std::vector<NodeId> nodes);

  // Once every worker has ended: the roots and the nodes of the trees kept,
  // in tree order.
  std::vector<NodeId> kept_roots() const;
  std::vector<std::vector<NodeId>> take_kept_nodes();

 private:
  std::mutex mutex_;
  const int n_trees_;
  const NodeId n_items_;
  int handed_out_ = 0;
  int cut_ = -1;            // with n_trees = -1, the tree count once known
  int counted_ = 0;         // leading finished trees counted towards the cut
  int64_t counted_nodes_ = 0;
  std::vector<NodeId> roots_;
  std::vector<std::vector<NodeId>> nodes_;
  std::vector<bool> done_;
};

}  // namespace torvinex

#endif  // TORVINEX_FOREST_TREE_STEP_H
