// A build policy of the index library that gives the same forest, and the
// same file byte for byte, for a seed whatever the number of threads: tree t
// is built from the seed plus t by whichever worker takes it, and the nodes
// are then renumbered into the order one thread would have given them. Each
// variant unit includes this file inside its namespace, after the library
// (so there is no include guard).

template <typename S, typename T, typename Distance, typename Random>
class OrderedForestIndex;

// Guards the library's node array as its own multi-threaded policy does: an
// exclusive lock while the array grows (and may move), a shared one while
// nodes are read or written. A worker told to stop ends at its next node. A
// worker that unwinds (the file could not grow, or memory ran out) releases
// the locks it holds, so that the other workers are not left waiting.
class OrderedTreeBuildPolicy {
 public:
  explicit OrderedTreeBuildPolicy(const std::atomic<bool>& stop) : stop_(stop) {}

  // Called by the library's build() between its preparation of the items and
  // its copying of the roots to the end of the file.
  template <typename S, typename T, typename D, typename Random>
  static void build(Annoy::AnnoyIndex<S, T, D, Random, OrderedTreeBuildPolicy>* annoy, int q,
                    int n_threads) {
    (void)n_threads;
    static_cast<OrderedForestIndex<S, T, D, Random>*>(annoy)->build_forest(q);
  }

  void lock_n_nodes() {
    if (stop_.load(std::memory_order_relaxed)) throw torvinex::TreeStepStopped();
    n_nodes_mutex_.lock();
    n_nodes_holder_ = std::this_thread::get_id();
  }
  void unlock_n_nodes() {
    n_nodes_holder_ = std::thread::id();
    n_nodes_mutex_.unlock();
  }
  void lock_nodes() {
    nodes_mutex_.lock();
    nodes_holder_ = std::this_thread::get_id();
  }
  void unlock_nodes() {
    nodes_holder_ = std::thread::id();
    nodes_mutex_.unlock();
  }
  void lock_shared_nodes() {
    nodes_mutex_.lock_shared();
    holds_shared_nodes_ = true;
  }
  void unlock_shared_nodes() {
    holds_shared_nodes_ = false;
    nodes_mutex_.unlock_shared();
  }
  // Releases whatever the calling thread holds, as it unwinds.
  void release_held() {
    const std::thread::id self = std::this_thread::get_id();
    if (holds_shared_nodes_) unlock_shared_nodes();
    if (nodes_holder_.load() == self) unlock_nodes();
    if (n_nodes_holder_.load() == self) unlock_n_nodes();
  }
  // The policy keeps the roots itself; the library's list is set once at the end.
  void lock_roots() {}
  void unlock_roots() {}

 private:
  const std::atomic<bool>& stop_;
  std::shared_timed_mutex nodes_mutex_;
  std::mutex n_nodes_mutex_;
  std::atomic<std::thread::id> nodes_holder_{};
  std::atomic<std::thread::id> n_nodes_holder_{};
  static inline thread_local bool holds_shared_nodes_ = false;
};

// The library's index with the policy above. Only indexes of this type may
// be built with it: the policy reaches the tree step through this class.
template <typename S, typename T, typename Distance, typename Random>
class OrderedForestIndex
    : public LibraryAccess<Annoy::AnnoyIndex<S, T, Distance, Random, OrderedTreeBuildPolicy>> {
  using Base = LibraryAccess<Annoy::AnnoyIndex<S, T, Distance, Random, OrderedTreeBuildPolicy>>;

 public:
  explicit OrderedForestIndex(int f) : Base(f) {}

  // The threads and the R thread's tick of the next build().
  void set_tree_step(torvinex::TreeStep step) { step_ = std::move(step); }

  // Builds `n_trees` trees (-1: until the nodes reach twice the items) on the
  // step's threads, then numbers their nodes canonically and lists the roots
  // in tree order.
  void build_forest(int n_trees) {
    static_assert(std::is_same<S, torvinex::NodeId>::value, "node numbers are NodeId");
    std::atomic<bool> stop{false};
    OrderedTreeBuildPolicy policy(stop);
    torvinex::TreeSchedule schedule(n_trees, this->n_items());
    std::vector<S> items;
    for (S i = 0; i < this->n_items(); i++) {
      // As the library does: only items that were added.
      if (this->item_node(i)->n_descendants >= 1) items.push_back(i);
    }
    const int n_workers = n_trees > 0 ? std::min(step_.n_threads, n_trees) : step_.n_threads;
    const auto build_trees = [&] {
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) throw torvinex::TreeStepStopped();
        const int tree = schedule.next();
        if (tree < 0) return;
        Random random(this->seed() + static_cast<typename Base::R>(tree));
        S root;
        try {
          root = this->make_tree(items, random, policy);
        } catch (...) {
          policy.release_held();
          throw;
        }
        std::vector<S> nodes;
        policy.lock_shared_nodes();
        try {
          nodes = torvinex::tree_nodes(this->node_array(), root);
        } catch (...) {
          policy.unlock_shared_nodes();
          throw;
        }
        policy.unlock_shared_nodes();
        schedule.finished(tree, root, std::move(nodes));
      }
    };
    torvinex::run_workers(
        std::max(n_workers, 1), stop,
        [&] {
          try {
            build_trees();
          } catch (const torvinex::TreeStepStopped&) {
            // Told to stop: what stopped the step is reported, not this.
          }
        },
        step_.tick);
    std::vector<S> roots = schedule.kept_roots();
    const S n_nodes = torvinex::renumber_forest(this->node_array(), this->n_nodes(),
                                                schedule.take_kept_nodes(), roots);
    this->set_forest(n_nodes, std::move(roots));
  }

 private:
  torvinex::TreeStep step_;
};
