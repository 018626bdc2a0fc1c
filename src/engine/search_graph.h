// The search graph's neighbour lists: built in memory as GraphLists, and
// read by the walk through a SearchGraphView of wherever they are held (the
// graph file's lists, read into memory).
#ifndef TORVINEX_ENGINE_SEARCH_GRAPH_H
#define TORVINEX_ENGINE_SEARCH_GRAPH_H

#include <cstdint>
#include <vector>

namespace torvinex {

// Neighbour lists in memory: item i's neighbours are ids[offsets[i]] ..
// ids[offsets[i + 1] - 1], nearest first.
struct GraphLists {
  uint32_t max_degree = 0;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> ids;
};

// Read access to lists laid out as GraphLists holds them (n_items + 1
// offsets), owned elsewhere.
class SearchGraphView {
 public:
  SearchGraphView(uint64_t n_items, const uint64_t* offsets, const uint32_t* ids)
      : n_items_(n_items), offsets_(offsets), ids_(ids) {}

  uint64_t n_items() const { return n_items_; }
  uint64_t n_edges() const { return offsets_[n_items_]; }
  const uint32_t* neighbours(uint64_t item) const { return ids_ + offsets_[item]; }
  uint32_t degree(uint64_t item) const {
    return static_cast<uint32_t>(offsets_[item + 1] - offsets_[item]);
  }
  // Hints that `item`'s offsets will be read soon.
  void prefetch_offsets(uint64_t item) const { __builtin_prefetch(offsets_ + item); }
  // Hints that `item`'s neighbours will be read soon (its offsets are read now).
  void prefetch_neighbours(uint64_t item) const { __builtin_prefetch(neighbours(item)); }

 private:
  uint64_t n_items_;
  const uint64_t* offsets_;
  const uint32_t* ids_;
};

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_SEARCH_GRAPH_H
