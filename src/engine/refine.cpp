// The refinement of a k-NN graph by nearest-neighbour descent.
#include "engine/refine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace torvinex {
namespace {

// SplitMix64's finaliser: a counter-based source of random bits, so that the
// bits for a given (seed, round, row, item) never depend on what ran before.
uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t round_stream(int seed, int round) {
  return mix64(mix64(static_cast<uint32_t>(seed)) ^ static_cast<uint64_t>(round));
}

// The sampling priority of the pair {a, b} in a round: the same whichever of
// the two lists it is offered to.
uint32_t pair_priority(uint64_t stream, int32_t a, int32_t b) {
  const uint64_t low = static_cast<uint32_t>(std::min(a, b));
  const uint64_t high = static_cast<uint32_t>(std::max(a, b));
  return static_cast<uint32_t>(mix64(stream ^ (low << 32 | high)) >> 32);
}

}  // namespace

uint64_t split_bits(int seed, uint64_t leaf, uint64_t part) {
  return mix64(mix64(round_stream(seed, -1) ^ leaf) ^ part);
}

void run_on_threads(uint64_t n, int block_size, int n_threads,
                    const std::function<void(uint64_t)>& process) {
  const RowRun run{n, block_size, n_threads, nullptr};
  run_rows(run, [&] { return std::cref(process); },
           [](uint64_t, const std::string& message) { throw RowError(message); });
}

NeighbourGraph::NeighbourGraph(uint64_t n_rows, int k)
    : n_rows_(n_rows),
      k_(k),
      items_(new int32_t[n_rows * k]),
      keys_(new float[n_rows * k]),
      flags_(new uint8_t[n_rows * k]) {}

void NeighbourGraph::empty_row(uint64_t row) {
  const uint64_t base = row * k_;
  std::fill(&items_[base], &items_[base] + k_, -1);
  std::fill(&keys_[base], &keys_[base] + k_, std::numeric_limits<float>::infinity());
  std::fill(&flags_[base], &flags_[base] + k_, static_cast<uint8_t>(kNew));
}

void NeighbourGraph::set_row(uint64_t row, std::vector<std::pair<float, int32_t>>& entries) {
  std::sort(entries.begin(), entries.end());
  const uint64_t base = row * k_;
  for (int j = 0; j < k_; ++j) {
    keys_[base + j] = entries[j].first;
    items_[base + j] = entries[j].second;
    flags_[base + j] = kNew;
  }
}

int NeighbourGraph::offer(uint64_t row, int32_t item, float key) {
  const auto before = [&](uint64_t entry) {
    return key < keys_[entry] || (key == keys_[entry] && item < items_[entry]);
  };
  const uint64_t base = row * k_;
  uint64_t position = base + k_ - 1;
  if (!before(position) || contains(row, item)) return 0;
  const int change = flags_[position] == kInserted ? 0 : 1;
  for (; position > base && before(position - 1); --position) {
    items_[position] = items_[position - 1];
    keys_[position] = keys_[position - 1];
    flags_[position] = flags_[position - 1];
  }
  items_[position] = item;
  keys_[position] = key;
  flags_[position] = kInserted;
  return change;
}

CandidateLists::CandidateLists(uint64_t n_rows, int capacity)
    : capacity_(static_cast<uint64_t>(capacity)),
      counts_(n_rows),
      last_(n_rows),
      items_(new int32_t[n_rows * capacity]) {}

bool CandidateLists::contains(uint64_t row, int32_t item) const {
  const int32_t* items = &items_[row * capacity_];
  return std::find(items, items + counts_[row], item) != items + counts_[row];
}

void CandidateLists::clear(uint64_t stream) {
  stream_ = stream;
  std::fill(counts_.begin(), counts_.end(), 0);
}

uint64_t CandidateLists::rank_in(uint64_t row, int slot) const {
  const int32_t listed = item(row, slot);
  return rank(pair_priority(stream_, static_cast<int32_t>(row), listed), listed);
}

uint32_t CandidateLists::last_slot(uint64_t row) const {
  uint32_t last = 0;
  uint64_t largest = rank_in(row, 0);
  for (uint64_t slot = 1; slot < capacity_; ++slot) {
    const uint64_t ranked = rank_in(row, static_cast<int>(slot));
    if (ranked > largest) {
      largest = ranked;
      last = static_cast<uint32_t>(slot);
    }
  }
  return last;
}

void CandidateLists::offer(uint64_t row, int32_t item, uint32_t priority) {
  if (contains(row, item)) return;
  int32_t* items = &items_[row * capacity_];
  uint32_t& count = counts_[row];
  if (count < capacity_) {
    items[count++] = item;
    if (count == capacity_) last_[row] = last_slot(row);
    return;
  }
  uint32_t& last = last_[row];
  if (rank(priority, item) < rank_in(row, static_cast<int>(last))) {
    items[last] = item;
    last = last_slot(row);
  }
}

std::vector<int32_t> leaf_order(const ForestLeaves& leaves, uint64_t n_rows) {
  if (leaves.tree_ends.empty()) return {};
  std::vector<int32_t> order(leaves.items.begin(),
                             leaves.items.begin() + leaves.offsets[leaves.tree_ends.front()]);
  std::vector<bool> listed(n_rows, false);
  for (const int32_t item : order) {
    if (item < 0 || static_cast<uint64_t>(item) >= n_rows || listed[item]) return {};
    listed[item] = true;
  }
  if (order.size() != n_rows) return {};
  return order;
}

void complete_rows(NeighbourGraph& graph, const PairKey& key, int seed, int n_threads) {
  const int k = graph.k();
  const uint64_t n_rows = graph.n_rows();
  const uint64_t stream = round_stream(seed, 0);
  run_on_threads(n_rows, kRowsPerTake, n_threads, [&](uint64_t row) {
    std::vector<int32_t> items(k);
    for (int j = 0; j < k; ++j) items[j] = graph.item(row, j);
    // An item the row may hold in slot j: an item, not the row, not in an
    // earlier slot.
    const auto usable = [&](int32_t item, int j) {
      return item >= 0 && static_cast<uint64_t>(item) != row &&
             std::find(items.begin(), items.begin() + j, item) == items.begin() + j;
    };
    // Replacements are the next usable items from a start drawn from the
    // seed and the row; there are n_rows - 1 >= k of them.
    uint64_t next = mix64(stream ^ row) % n_rows;
    std::vector<std::pair<float, int32_t>> entries;
    entries.reserve(k);
    for (int j = 0; j < k; ++j) {
      while (!usable(items[j], j)) {
        items[j] = static_cast<int32_t>(next);
        next = (next + 1) % n_rows;
      }
      // A NaN (from values near the ends of float's range) would break the
      // sort's ordering: such an entry ranks last.
      const float distance = key(static_cast<int32_t>(row), items[j]);
      entries.emplace_back(
          std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance, items[j]);
    }
    graph.set_row(row, entries);
  });
}

GraphRefinement::GraphRefinement(NeighbourGraph& graph, const RefineSettings& settings,
                                 std::vector<int32_t> order)
    : GraphRefinement(graph, settings, std::move(order),
                      std::max(1, static_cast<int>(std::ceil(settings.rho * graph.k())))) {}

GraphRefinement::GraphRefinement(NeighbourGraph& graph, const RefineSettings& settings,
                                 std::vector<int32_t> order, int capacity)
    : graph_(graph),
      settings_(settings),
      fresh_(graph.n_rows(), capacity),
      old_(graph.n_rows(), capacity),
      owners_(settings.n_threads),
      order_(std::move(order)),
      // Four join tasks a thread balance the threads' work.
      tasks_(4 * settings.n_threads, JoinTask(owners_)) {
  // About sixty-four blocks, so that an interrupt is answered within a
  // sixty-fourth of a pass over the rows, and no more rows than could make
  // kMaxOffersPerBlock offers: two for each pair of candidates.
  const uint64_t pairs = static_cast<uint64_t>(capacity) * (3 * capacity - 1) / 2;
  block_rows_ = std::min(std::max<uint64_t>(1024, (graph.n_rows() + 63) / 64),
                         std::max<uint64_t>(1, kMaxOffersPerBlock / (2 * pairs)));
}

bool GraphRefinement::start_round() {
  if (converged_ || round_ >= settings_.max_rounds) return false;
  ++round_;
  stream_ = round_stream(settings_.seed, round_);
  fresh_.clear(stream_);
  old_.clear(stream_);
  // The new candidates first: the old ones are sampled for the rows that
  // have new ones.
  for (const bool old_entries : {false, true}) {
    in_blocks([&](uint64_t begin, uint64_t end) {
      run_tasks(owners_.n_owners(),
                [&](int owner) { sample_rows(owner, begin, end, old_entries); });
    });
  }
  // A new entry that won a place among the row's new candidates is joined
  // this round and old from now on; the others stay new.
  run_on_threads(graph_.n_rows(), kRowsPerTake, settings_.n_threads, [&](uint64_t row) {
    for (int j = 0; j < graph_.k(); ++j) {
      uint8_t& flag = graph_.flag(row, j);
      if (flag == NeighbourGraph::kOld) continue;
      flag = fresh_.contains(row, graph_.item(row, j)) ? NeighbourGraph::kOld
                                                       : NeighbourGraph::kNew;
    }
  });
  return true;
}

void GraphRefinement::sample_rows(int owner, uint64_t begin, uint64_t end, bool old_entries) {
  CandidateLists& lists = old_entries ? old_ : fresh_;
  const auto receives = [&](uint64_t row) {
    return owners_.of(row) == owner && (!old_entries || fresh_.size(row) > 0);
  };
  const int k = graph_.k();
  for (uint64_t row = begin; row < end; ++row) {
    const bool to_row = receives(row);
    const int32_t self = static_cast<int32_t>(row);
    for (int j = 0; j < k; ++j) {
      if ((graph_.flag(row, j) == NeighbourGraph::kOld) != old_entries) continue;
      const int32_t item = graph_.item(row, j);
      const bool to_item = receives(static_cast<uint64_t>(item));
      if (!to_row && !to_item) continue;
      const uint32_t priority = pair_priority(stream_, self, item);
      if (to_row) lists.offer(row, item, priority);
      if (to_item) lists.offer(static_cast<uint64_t>(item), self, priority);
    }
  }
}

int64_t GraphRefinement::join_round(const RowJoin& join_row) {
  // The tasks join a block's rows; each owner then applies every task's
  // offers to its own rows.
  const int n_tasks = static_cast<int>(tasks_.size());
  std::vector<int64_t> inserted(owners_.n_owners(), 0);
  in_blocks([&](uint64_t begin, uint64_t end) {
    run_tasks(n_tasks, [&](int task) {
      JoinTask& joins = tasks_[task];
      joins.offers.clear();
      const uint64_t first = begin + (end - begin) * task / n_tasks;
      const uint64_t last = begin + (end - begin) * (task + 1) / n_tasks;
      for (uint64_t at = first; at < last; ++at) {
        join_row(order_.empty() ? at : static_cast<uint64_t>(order_[at]), joins);
      }
    });
    run_tasks(owners_.n_owners(), [&](int owner) {
      for (const JoinTask& joins : tasks_) {
        for (const Offer& offer : joins.offers.part(owner)) {
          inserted[owner] += graph_.offer(offer.row, offer.item, offer.key);
        }
      }
    });
  });

  int64_t updates = 0;
  for (int64_t count : inserted) updates += count;
  updates_.push_back(updates);
  const double entries = static_cast<double>(graph_.n_rows()) * graph_.k();
  converged_ = static_cast<double>(updates) <= settings_.delta * entries;
  return updates;
}

void GraphRefinement::in_blocks(const std::function<void(uint64_t, uint64_t)>& process_block) {
  const uint64_t n_rows = graph_.n_rows();
  for (uint64_t begin = 0; begin < n_rows; begin += block_rows_) {
    process_block(begin, std::min(n_rows, begin + block_rows_));
  }
}

void GraphRefinement::run_tasks(int n_tasks, const std::function<void(int)>& task) {
  run_on_threads(static_cast<uint64_t>(n_tasks), 1, settings_.n_threads,
                 [&](uint64_t index) { task(static_cast<int>(index)); });
}

}  // namespace torvinex
