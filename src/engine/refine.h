// Refinement of a k-nearest-neighbour graph by neighbour-of-neighbour joins
// (nearest-neighbour descent) over the item vectors of a loaded index.
//
// Each round samples, for every row, up to `rho` x k "new" candidates (its
// neighbours and reverse neighbours not yet joined) and as many "old" ones,
// then offers every new-new and new-old pair of a row's candidates to each
// other's lists. A round's result is, for every row, the k nearest of its
// list at the start of the round and of every item offered to it, with ties
// broken by item number: which candidates a round samples depends only on
// the seed, the round and the graph at the start of the round, and a list
// keeps the k first of the distinct items offered to it in any order. So the
// refined graph is the same for a given seed whatever the number of threads.
// The graph may also start from the forest's leaves rather than from given
// lists (see join_leaves()), and its rows are then joined in the order of
// the first tree's leaves: the order changes which pairs a join task may
// skip as offered before (see PairMemo), never what a list ends with.
//
// The refinement itself touches no R object and reads no R header: the glue
// (r_refine.cpp) reads the graph out of R's matrix or big.matrix into a
// NeighbourGraph, and writes it back, on the worker threads; only the
// interrupt poll and the report of each round run on the calling thread, the
// R thread, between the parallel steps.
//
// No row is written by two threads, and none is written while another
// thread reads it, so the threads share no locks: every row belongs to one
// of `n_threads` owners; candidates are offered by the owner of the
// receiving row, and the joins of a block of rows read the graph and leave
// their offers in buffers, which each owner then applies to its own rows.
// Owners take rows in short runs, in turn, so that every block of
// consecutive rows, and the offers its joins make, are shared among all of
// them.
//
// Memory: the graph is refined in one row-major working copy (int32 item,
// float distance and one flag byte per entry, 9 x n x k bytes), read from the
// outputs once and written back once: a row's k entries are then one short
// contiguous run that the joins scan and shift in place, where the
// column-major outputs (perhaps a file-backed or separated big.matrix) would
// put every entry of a row on another page. The sampled candidates take
// 2 x n x ceil(rho x k) x 4 bytes more, plus 16 x n bytes of counts, and the
// offers of one block of rows at most 12 x kMaxOffersPerBlock bytes (48 MB;
// their vectors may reserve up to twice that), and each of the 4 x n_threads
// join tasks 256 KB of pairs offered. A start from the leaves reads them
// into 4 x n x trees bytes and 8 bytes a leaf, kept with the leaf order
// (4 x n bytes more) until the rounds end.
#ifndef TORVINEX_ENGINE_REFINE_H
#define TORVINEX_ENGINE_REFINE_H

#include "engine/metric.h"
#include "engine/progress_sink.h"
#include "engine/thread_runner.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace torvinex {

// How a refinement runs. With a `leaf_size`, the graph's items are not read:
// the refinement starts from the forest's leaves (see join_leaves()), cut
// into parts of at most that many items.
struct RefineSettings {
  int max_rounds;
  double delta;
  double rho;
  int seed;
  int n_threads;
  int leaf_size = 0;
};

// The leaves of a forest, tree after tree: leaf i lists the items
// items[offsets[i]] .. items[offsets[i + 1] - 1], and the leaves of tree t
// end before leaf tree_ends[t]. The leaves of one tree list every item once.
struct ForestLeaves {
  std::vector<uint64_t> offsets{0};
  std::vector<int32_t> items;
  std::vector<uint64_t> tree_ends;
};

// What a refinement did: the rounds it ran and the entries each changed.
struct RefineOutcome {
  int rounds;
  std::vector<int64_t> updates;
};

// The distance of two items as the graph orders them: smaller is nearer.
using PairKey = std::function<float(int32_t, int32_t)>;

// The most offers the joins of one block of rows may leave for the owners.
constexpr uint64_t kMaxOffersPerBlock = uint64_t(1) << 22;

// Rows a thread takes at a time in a pass over every row.
constexpr int kRowsPerTake = 1024;

// Runs `process(i)` for i in 0 .. n - 1 on up to `n_threads` threads, in
// blocks of `block_size`, while the calling thread polls for an interrupt.
// The failure of the lowest failing i (a RowError, or on a worker thread any
// standard exception) is thrown again as a RowError on the calling thread.
void run_on_threads(uint64_t n, int block_size, int n_threads,
                    const std::function<void(uint64_t)>& process);

// Deals rows 0, 1, 2, ... to `n_owners` owners in runs of 64 rows, in turn.
class RowOwners {
 public:
  explicit RowOwners(int n_owners) : n_owners_(static_cast<uint64_t>(n_owners)) {}
  int n_owners() const { return static_cast<int>(n_owners_); }
  int of(uint64_t row) const { return static_cast<int>((row >> 6) % n_owners_); }

 private:
  uint64_t n_owners_;
};

// The k neighbours of every row, nearest first by (key, item); a flag per
// entry tells whether it has been joined yet.
class NeighbourGraph {
 public:
  enum Flag : uint8_t { kOld = 0, kNew = 1, kInserted = 2 };

  NeighbourGraph(uint64_t n_rows, int k);

  uint64_t n_rows() const { return n_rows_; }
  int k() const { return k_; }
  int32_t item(uint64_t row, int j) const { return items_[row * k_ + j]; }
  float key(uint64_t row, int j) const { return keys_[row * k_ + j]; }
  float last_key(uint64_t row) const { return keys_[row * k_ + k_ - 1]; }
  uint8_t flag(uint64_t row, int j) const { return flags_[row * k_ + j]; }
  uint8_t& flag(uint64_t row, int j) { return flags_[row * k_ + j]; }
  void set_item(uint64_t row, int j, int32_t item) { items_[row * k_ + j] = item; }
  // Empties row `row`: every entry names no item (-1) at an infinite key,
  // so that any offer enters.
  void empty_row(uint64_t row);
  // The items of every row, row-major, taken out of the graph, which is
  // left with none.
  std::unique_ptr<int32_t[]> take_items() && { return std::move(items_); }

  bool contains(uint64_t row, int32_t item) const {
    const int32_t* listed = &items_[row * k_];
    for (int j = 0; j < k_; ++j) {
      if (listed[j] == item) return true;
    }
    return false;
  }

  // The distance that `metric` reports for entry j of row `row`, whose key
  // is its distance negated where larger is nearer (see refine_knn_graph()).
  double distance(uint64_t row, int j, const Metric& metric) const {
    const float entry_key = key(row, j);
    return metric.reported_distance(
        static_cast<double>(metric.larger_is_nearer() ? -entry_key : entry_key));
  }

  // Stores row `row` from k (key, item) pairs, sorting them; every entry new.
  // Every row is stored so, after its items were set, before any other use.
  void set_row(uint64_t row, std::vector<std::pair<float, int32_t>>& entries);

  // Inserts `item` at `key`, flagged as inserted, when it is not in the row
  // yet and comes before the row's last entry (equal keys ordered by item),
  // dropping that entry. Returns the change in the row's inserted entries.
  int offer(uint64_t row, int32_t item, float key);

 private:
  uint64_t n_rows_;
  int k_;
  // Left uninitialised: the worker threads that first write the entries
  // also fault their pages in, in parallel.
  std::unique_ptr<int32_t[]> items_;
  std::unique_ptr<float[]> keys_;
  std::unique_ptr<uint8_t[]> flags_;
};

// Up to `capacity` candidate items per row: those of smallest priority (ties
// by item) among the distinct items offered, whatever the order of offers.
// An item's priority in a row's list is that of the pair (row, item) in the
// round (see pair_priority()), so the lists hold the items alone and compute
// priorities again when they compare; a full list remembers the slot of its
// last candidate by (priority, item).
class CandidateLists {
 public:
  CandidateLists(uint64_t n_rows, int capacity);

  int size(uint64_t row) const { return static_cast<int>(counts_[row]); }
  int32_t item(uint64_t row, int slot) const { return items_[row * capacity_ + slot]; }
  bool contains(uint64_t row, int32_t item) const;

  // Empties every list for the round whose pair priorities come from `stream`.
  void clear(uint64_t stream);
  // Offers `item`, whose pair with `row` has `priority` this round.
  void offer(uint64_t row, int32_t item, uint32_t priority);

 private:
  // The (priority, item) order of the items of a row's list as one number.
  static uint64_t rank(uint32_t priority, int32_t item) {
    return static_cast<uint64_t>(priority) << 32 | static_cast<uint32_t>(item);
  }
  uint64_t rank_in(uint64_t row, int slot) const;
  // The slot of the largest rank of a full list.
  uint32_t last_slot(uint64_t row) const;

  uint64_t capacity_;
  uint64_t stream_ = 0;
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> last_;  // of a full list: see last_slot()
  std::unique_ptr<int32_t[]> items_;  // uninitialised, as the graph's entries
};

// An item offered to a row's list.
struct Offer {
  int32_t row;
  int32_t item;
  float key;
};

// The offers of one join task, kept apart by the owner of the receiving row.
class OfferBuffer {
 public:
  explicit OfferBuffer(RowOwners owners) : owners_(owners), parts_(owners.n_owners()) {}
  void add(int32_t row, int32_t item, float key) {
    parts_[owners_.of(static_cast<uint64_t>(row))].push_back(Offer{row, item, key});
  }
  const std::vector<Offer>& part(int owner) const { return parts_[owner]; }
  void clear() {
    for (std::vector<Offer>& part : parts_) part.clear();
  }

 private:
  RowOwners owners_;
  std::vector<std::vector<Offer>> parts_;
};

// The pairs of items whose distance one join task computed lately, in a
// table of 2^15 slots by a hash of the pair. A pair once offered need not
// be offered again in any later join: a list only ever drops items for
// nearer ones, so an offer that did not enter, or that entered and was
// dropped since, cannot enter again. Skipping such a pair changes no list.
class PairMemo {
 public:
  PairMemo() : slots_(kSlots, 0) {}
  // Whether the pair {a, b} (a != b) was noted; notes it when not.
  bool seen(int32_t a, int32_t b) {
    const uint64_t pair = static_cast<uint64_t>(static_cast<uint32_t>(std::min(a, b))) << 32 |
                          static_cast<uint32_t>(std::max(a, b));
    uint64_t& slot = slots_[(pair * 0x9e3779b97f4a7c15ULL) >> (64 - kSlotBits)];
    if (slot == pair) return true;
    slot = pair;
    return false;
  }

 private:
  static constexpr int kSlotBits = 15;
  static constexpr size_t kSlots = size_t(1) << kSlotBits;
  std::vector<uint64_t> slots_;  // 0 for none: no pair is {0, 0}
};

// What one join task keeps: its offers, and the pairs it computed.
struct JoinTask {
  explicit JoinTask(RowOwners owners) : offers(owners) {}
  OfferBuffer offers;
  PairMemo memo;
};

// Offers a and b to each other's lists, unless the task offered the pair
// before, keeping only offers that can enter: nearer than the list's last
// entry and not in the list yet. The distance comes before the scan of the
// lists: most pairs are farther than both lists' last entries, and a
// distance costs less than the two scans up to some 1,000 dimensions.
template <typename Key>
inline void join_pair(const NeighbourGraph& graph, int32_t a, int32_t b, const Key& key,
                      JoinTask& task) {
  if (task.memo.seen(a, b)) return;
  const float distance = key(a, b);
  if (distance <= graph.last_key(a) && !graph.contains(a, b)) task.offers.add(a, b, distance);
  if (distance <= graph.last_key(b) && !graph.contains(b, a)) task.offers.add(b, a, distance);
}

// The local join of one row: its new candidates with each other and with its
// old ones.
template <typename Key>
void join_candidates(const NeighbourGraph& graph, const CandidateLists& fresh,
                     const CandidateLists& old, uint64_t row, const Key& key,
                     JoinTask& offers) {
  const int n_new = fresh.size(row);
  const int n_old = old.size(row);
  for (int x = 0; x < n_new; ++x) {
    const int32_t a = fresh.item(row, x);
    for (int y = x + 1; y < n_new; ++y) join_pair(graph, a, fresh.item(row, y), key, offers);
    for (int y = 0; y < n_old; ++y) {
      const int32_t b = old.item(row, y);
      if (b != a) join_pair(graph, a, b, key, offers);
    }
  }
}

using RowJoin = std::function<void(uint64_t, JoinTask&)>;

// Random bits for the split of part `part` (its first position among the
// leaves' items) of leaf `leaf`, drawn from the seed alone.
uint64_t split_bits(int seed, uint64_t leaf, uint64_t part);

// Reorders the items first .. last - 1 of leaf `leaf` into parts of at most
// `leaf_size` items, each the items of a larger part nearer to one of two
// of its items drawn at random than to the other (ties and a part that does
// not split, as of equal items, are halved by the bits); appends the bounds
// of each part to `parts`, using `pending` as scratch.
template <typename Key>
void split_leaf(int32_t* first, int32_t* last, int32_t* base, uint64_t leaf, int leaf_size,
                int seed, const Key& key, std::vector<std::pair<int32_t*, int32_t*>>& parts,
                std::vector<std::pair<int32_t*, int32_t*>>& pending) {
  pending.assign(1, {first, last});
  while (!pending.empty()) {
    const std::pair<int32_t*, int32_t*> part = pending.back();
    pending.pop_back();
    const uint64_t size = static_cast<uint64_t>(part.second - part.first);
    if (size <= static_cast<uint64_t>(leaf_size)) {
      parts.push_back(part);
      continue;
    }
    const uint64_t bits = split_bits(seed, leaf, static_cast<uint64_t>(part.first - base));
    const uint64_t i = (bits >> 32) % size;
    const uint64_t j = (i + 1 + (bits & 0xffffffffu) % (size - 1)) % size;
    const int32_t a = part.first[i];
    const int32_t b = part.first[j];
    int32_t* middle = std::partition(part.first, part.second, [&](int32_t item) {
      const float to_a = key(item, a);
      const float to_b = key(item, b);
      return to_a < to_b || (to_a == to_b && ((bits ^ static_cast<uint32_t>(item)) & 1));
    });
    if (middle == part.first || middle == part.second) middle = part.first + size / 2;
    pending.emplace_back(part.first, middle);
    pending.emplace_back(middle, part.second);
  }
}

// The first graph of a refinement, in place of the rows' searches: every row
// emptied, then, tree after tree, the items of each part of a leaf (see
// split_leaf()) offered to each other's lists, so that a row keeps the k
// nearest of the items that share a part with it. The leaves of one tree
// list every item once, so the threads that join them write no row in
// common; a row keeps the same k nearest whatever the order of the offers.
template <typename Key>
void join_leaves(NeighbourGraph& graph, const ForestLeaves& leaves, const Key& key,
                 const RefineSettings& settings) {
  run_on_threads(graph.n_rows(), kRowsPerTake, settings.n_threads,
                 [&](uint64_t row) { graph.empty_row(row); });
  uint64_t begin = 0;
  for (const uint64_t end : leaves.tree_ends) {
    const auto join_leaf = [&](uint64_t at) {
      const uint64_t leaf = begin + at;
      std::vector<int32_t> items(leaves.items.begin() + leaves.offsets[leaf],
                                 leaves.items.begin() + leaves.offsets[leaf + 1]);
      std::vector<std::pair<int32_t*, int32_t*>> parts, pending;
      split_leaf(items.data(), items.data() + items.size(), items.data(), leaf,
                 settings.leaf_size, settings.seed, key, parts, pending);
      for (const auto& part : parts) {
        for (const int32_t* x = part.first; x != part.second; ++x) {
          for (const int32_t* y = x + 1; y != part.second; ++y) {
            const bool to_x = !graph.contains(*x, *y);
            const bool to_y = !graph.contains(*y, *x);
            if (!to_x && !to_y) continue;
            const float distance = key(*x, *y);
            if (to_x) graph.offer(*x, *y, distance);
            if (to_y) graph.offer(*y, *x, distance);
          }
        }
      }
    };
    run_on_threads(end - begin, 16, settings.n_threads, join_leaf);
    begin = end;
  }
}

// The items of the first tree's leaves, leaf after leaf, when they list
// each of the `n_rows` items once; else none.
std::vector<int32_t> leaf_order(const ForestLeaves& leaves, uint64_t n_rows);

// Replaces, in every row of `graph` whose items are set, entries that name
// no item (-1), the row itself or an earlier entry of the row with other
// items (drawn from the seed and the row), and computes every entry's key.
void complete_rows(NeighbourGraph& graph, const PairKey& key, int seed, int n_threads);

// The rounds of one refinement of a completed graph.
class GraphRefinement {
 public:
  // The rows are joined in the order `order` lists them (every row once),
  // or in row order when it is empty: rows that are near each other, joined
  // one after another by one task, share candidates, whose vectors are then
  // read from the cache and whose pairs that task's memo skips.
  GraphRefinement(NeighbourGraph& graph, const RefineSettings& settings,
                  std::vector<int32_t> order);

  // Samples the next round's candidates; false when the refinement is done.
  bool start_round();
  // Runs `join_row` for every row, block by block, and applies its offers;
  // returns the entries the round changed.
  int64_t join_round(const RowJoin& join_row);

  int round() const { return round_; }
  const std::vector<int64_t>& updates() const { return updates_; }
  const NeighbourGraph& graph() const { return graph_; }
  const CandidateLists& fresh() const { return fresh_; }
  const CandidateLists& old() const { return old_; }

 private:
  // With `capacity` candidates of each kind per row.
  GraphRefinement(NeighbourGraph& graph, const RefineSettings& settings,
                  std::vector<int32_t> order, int capacity);
  // Offers the entries of rows begin .. end - 1 flagged old (or not) to the
  // candidates of both their row and their item, as far as `owner` owns
  // them. Old entries go only to rows that have new candidates: the old
  // candidates of any other row would join nothing.
  void sample_rows(int owner, uint64_t begin, uint64_t end, bool old_entries);
  // Runs `process_block(begin, end)` over blocks of `block_rows_` rows; the
  // threads that run each block answer an interrupt.
  void in_blocks(const std::function<void(uint64_t, uint64_t)>& process_block);
  void run_tasks(int n_tasks, const std::function<void(int)>& task);

  NeighbourGraph& graph_;
  RefineSettings settings_;
  CandidateLists fresh_;
  CandidateLists old_;
  RowOwners owners_;
  uint64_t block_rows_;
  int round_ = 0;
  uint64_t stream_ = 0;
  bool converged_ = false;
  std::vector<int64_t> updates_;
  std::vector<int32_t> order_;
  std::vector<JoinTask> tasks_;
};

// Refines in place `graph`, whose items are set (or, with a leaf size in
// `settings`, the graph started from `leaves`), among the items of a
// loaded index whose distance of items a < b is `distance(a, b)`, ordered as
// `metric` orders them (see NeighbourGraph::distance() for the distances it
// reports). Reports the rounds finished, of the most that may run, to
// `progress`, when given, on the calling thread.
template <typename Distance>
RefineOutcome refine_knn_graph(NeighbourGraph& graph, const Distance& distance,
                               const Metric& metric, const RefineSettings& settings,
                               ProgressSink* progress, const ForestLeaves* leaves = nullptr) {
  // An entry's key is its distance, negated where larger is nearer. Both
  // orders of a pair compute alike, so a pair's key never depends on which of
  // its items was reached first.
  const bool larger_is_nearer = metric.larger_is_nearer();
  const auto key = [&distance, larger_is_nearer](int32_t a, int32_t b) {
    const float d = a < b ? distance(a, b) : distance(b, a);
    return larger_is_nearer ? -d : d;
  };
  if (settings.leaf_size > 0) join_leaves(graph, *leaves, key, settings);
  complete_rows(graph, key, settings.seed, settings.n_threads);
  // The first tree's leaves list nearby rows one after another.
  std::vector<int32_t> order;
  if (settings.leaf_size > 0) order = leaf_order(*leaves, graph.n_rows());
  GraphRefinement refinement(graph, settings, std::move(order));
  while (refinement.start_round()) {
    refinement.join_round([&](uint64_t row, JoinTask& task) {
      join_candidates(graph, refinement.fresh(), refinement.old(), row, key, task);
    });
    if (progress != nullptr) {
      progress->report(ProgressSink::Stage::rounds, refinement.round(), settings.max_rounds);
    }
  }
  return RefineOutcome{refinement.round(), refinement.updates()};
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_REFINE_H
