// Construction of the search graph of an index from a k-nearest-neighbour
// graph of its items (the forest's, refined).
//
// Each item's candidates are its k neighbours and the items that list it
// among theirs, nearest first (ties by item number). The occlusion rule
// prunes them: a candidate j is dropped when an already kept neighbour l is
// nearer to j than the item is, since a walk reaches j through l; at most
// `degree` are kept. The pruned lists are then completed with their reverse
// edges (the items whose pruned list names the item), nearest first, up to
// `degree`, so that every kept edge can be walked both ways where there is
// room. Every step computes each row from data no other row writes, and the
// reverse lists are gathered in item order, so the graph is the same for
// every thread count.
//
// Memory: the k-NN graph (4 x n x k bytes) and its reverse lists (4 x n x k
// and 8 x n offsets) until the lists are pruned; then the pruned lists, their
// reverse lists and the final lists, each 4 bytes an edge kept and 8 x n
// offsets (the final lists at most `degree` a row, the others fewer).
#ifndef TORVINEX_ENGINE_SEARCH_GRAPH_BUILD_H
#define TORVINEX_ENGINE_SEARCH_GRAPH_BUILD_H

#include "engine/failure.h"
#include "engine/thread_runner.h"
#include "engine/search_graph.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <memory>
#include <utility>
#include <vector>

namespace torvinex {

// Rows a thread takes at a time while the graph is built.
constexpr int kRowsPerGraphTake = 1024;

// Lists of items per row, made on worker threads: every run of
// kRowsPerGraphTake rows is one thread's, which stores its rows in row
// order; flatten() joins them into offsets and item numbers. Only the items
// kept take memory (a row may keep fewer than the most it is allowed).
class RowLists {
 public:
  explicit RowLists(uint64_t n_rows)
      : counts_(n_rows), takes_((n_rows + kRowsPerGraphTake - 1) / kRowsPerGraphTake) {}

  // Stores row r's list; a take's rows are stored in row order.
  void store(uint64_t r, const uint32_t* first, const uint32_t* last) {
    std::vector<uint32_t>& take = takes_[r / kRowsPerGraphTake];
    take.insert(take.end(), first, last);
    counts_[r] = static_cast<uint32_t>(last - first);
  }

  // Moves every list into `offsets` (n_rows + 1) and `ids`, freeing each
  // take once copied.
  void flatten(std::vector<uint64_t>& offsets, std::vector<uint32_t>& ids) {
    offsets.assign(counts_.size() + 1, 0);
    for (uint64_t r = 0; r < counts_.size(); ++r) offsets[r + 1] = offsets[r] + counts_[r];
    std::vector<uint32_t>().swap(counts_);
    ids.clear();
    ids.reserve(offsets.back());
    for (std::vector<uint32_t>& take : takes_) {
      ids.insert(ids.end(), take.begin(), take.end());
      std::vector<uint32_t>().swap(take);
    }
  }

 private:
  std::vector<uint32_t> counts_;
  std::vector<std::vector<uint32_t>> takes_;
};

// The lists that name each row: for every item i listed by row r, r is
// listed under i, in increasing r. Row r lists `count(r)` items, the j-th
// being `listed(r, j)`.
template <typename Count, typename Listed>
void reverse_lists(uint64_t n_rows, const Count& count, const Listed& listed,
                   std::vector<uint64_t>& offsets, std::vector<uint32_t>& ids) {
  offsets.assign(n_rows + 1, 0);
  for (uint64_t r = 0; r < n_rows; ++r) {
    for (uint32_t j = 0; j < count(r); ++j) ++offsets[listed(r, j) + 1];
  }
  for (uint64_t i = 0; i < n_rows; ++i) offsets[i + 1] += offsets[i];
  ids.resize(offsets[n_rows]);
  std::vector<uint64_t> next(offsets.begin(), offsets.end() - 1);
  for (uint64_t r = 0; r < n_rows; ++r) {
    for (uint32_t j = 0; j < count(r); ++j) ids[next[listed(r, j)]++] = static_cast<uint32_t>(r);
  }
}

// Keeps, of `candidates` sorted nearest first, those that no kept one
// occludes, at most `degree`; appends them to `kept`.
template <typename Key>
void occlusion_prune(const std::vector<std::pair<float, uint32_t>>& candidates, int degree,
                     const Key& key, std::vector<std::pair<float, uint32_t>>& kept) {
  kept.clear();
  for (const auto& candidate : candidates) {
    if (static_cast<int>(kept.size()) >= degree) break;
    bool occluded = false;
    for (const auto& near : kept) {
      if (key(near.second, candidate.second) < candidate.first) {
        occluded = true;
        break;
      }
    }
    if (!occluded) kept.push_back(candidate);
  }
}

// Sorts by distance then item and removes repeated items (which sort
// together only when their distances are equal, as they are here: each
// item's distance is computed once per row).
inline void sort_unique(std::vector<std::pair<float, uint32_t>>& entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

// Builds the search graph of n_rows items from their k-NN graph `knn`
// (row-major n_rows x k, 0-based, released once the lists are pruned), with
// `key(a, b)` the distance of two items (symmetric to the bit, smaller is
// nearer).
template <typename Key>
GraphLists build_search_graph(std::unique_ptr<int32_t[]> knn, uint64_t n_rows, int k, int degree,
                              int n_threads, const Key& key) {
  const auto stop = [](uint64_t, const std::string& message) { fail(message); };
  const RowRun run{n_rows, kRowsPerGraphTake, n_threads, nullptr};
  using Entries = std::vector<std::pair<float, uint32_t>>;
  struct Scratch {
    Entries candidates;
    Entries kept;
    std::vector<uint32_t> items;
  };

  // The k-NN graph pruned, its reverse edges among the candidates.
  std::vector<uint64_t> pruned_offsets;
  std::vector<uint32_t> pruned_ids;
  {
    const int32_t* neighbours = knn.get();
    const auto neighbour = [neighbours, k](uint64_t r, int j) {
      return static_cast<uint32_t>(neighbours[r * k + j]);
    };
    std::vector<uint64_t> reverse_offsets;
    std::vector<uint32_t> reverse_ids;
    reverse_lists(n_rows, [k](uint64_t) { return static_cast<uint32_t>(k); }, neighbour,
                  reverse_offsets, reverse_ids);
    RowLists pruned(n_rows);
    run_rows(run, [&] {
      auto scratch = std::make_shared<Scratch>();
      return [&, scratch](uint64_t r) {
        Entries& candidates = scratch->candidates;
        candidates.clear();
        const uint32_t self = static_cast<uint32_t>(r);
        for (int j = 0; j < k; ++j) {
          const uint32_t item = neighbour(r, j);
          if (item != self) candidates.emplace_back(key(self, item), item);
        }
        for (uint64_t e = reverse_offsets[r]; e < reverse_offsets[r + 1]; ++e) {
          const uint32_t item = reverse_ids[e];
          if (item != self) candidates.emplace_back(key(self, item), item);
        }
        sort_unique(candidates);
        occlusion_prune(candidates, degree, key, scratch->kept);
        std::vector<uint32_t>& items = scratch->items;
        items.clear();
        for (const auto& entry : scratch->kept) items.push_back(entry.second);
        pruned.store(r, items.data(), items.data() + items.size());
      };
    }, stop);
    knn.reset();
    std::vector<uint64_t>().swap(reverse_offsets);
    std::vector<uint32_t>().swap(reverse_ids);
    pruned.flatten(pruned_offsets, pruned_ids);
  }

  // Each pruned list completed with its reverse edges, nearest first.
  std::vector<uint64_t> back_offsets;
  std::vector<uint32_t> back_ids;
  reverse_lists(n_rows,
                [&pruned_offsets](uint64_t r) {
                  return static_cast<uint32_t>(pruned_offsets[r + 1] - pruned_offsets[r]);
                },
                [&](uint64_t r, uint32_t j) { return pruned_ids[pruned_offsets[r] + j]; },
                back_offsets, back_ids);
  RowLists completed(n_rows);
  run_rows(run, [&] {
    auto scratch = std::make_shared<Scratch>();
    return [&, scratch](uint64_t r) {
      Entries& own = scratch->candidates;
      Entries& back = scratch->kept;
      own.clear();
      back.clear();
      const uint32_t self = static_cast<uint32_t>(r);
      const uint32_t* listed = pruned_ids.data() + pruned_offsets[r];
      const uint32_t* listed_end = pruned_ids.data() + pruned_offsets[r + 1];
      // The distances are computed again as pruning computed them: the same
      // number for either order of a pair.
      for (const uint32_t* item = listed; item != listed_end; ++item) {
        own.emplace_back(key(self, *item), *item);
      }
      for (uint64_t e = back_offsets[r]; e < back_offsets[r + 1]; ++e) {
        const uint32_t from = back_ids[e];
        if (std::find(listed, listed_end, from) == listed_end) back.emplace_back(key(self, from), from);
      }
      std::sort(back.begin(), back.end());
      // Both runs are sorted: merge them, the pruned edges all kept.
      std::vector<uint32_t>& items = scratch->items;
      items.clear();
      size_t a = 0, b = 0;
      const size_t n_own = own.size();
      const size_t n_back = std::min<size_t>(back.size(), degree - n_own);
      while (a < n_own || b < n_back) {
        const bool take_own = b == n_back || (a < n_own && own[a] < back[b]);
        items.push_back(take_own ? own[a++].second : back[b++].second);
      }
      completed.store(r, items.data(), items.data() + items.size());
    };
  }, stop);
  std::vector<uint64_t>().swap(back_offsets);
  std::vector<uint32_t>().swap(back_ids);
  std::vector<uint64_t>().swap(pruned_offsets);
  std::vector<uint32_t>().swap(pruned_ids);

  GraphLists lists;
  lists.max_degree = static_cast<uint32_t>(degree);
  completed.flatten(lists.offsets, lists.ids);
  return lists;
}

constexpr const char* kDotHasNoGraph =
    "An index of the \"dot\" metric has no search graph: the inner product is not a distance, "
    "so the occlusion rule that prunes the graph does not hold; search its forest";

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_SEARCH_GRAPH_BUILD_H
