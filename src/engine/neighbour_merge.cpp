#include "engine/neighbour_merge.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace torvinex {

namespace {

struct Entry {
  double key;  // nearer is smaller; +infinity for a missing neighbour
  int32_t id;
  int32_t position;  // in a's columns, then b's: the order of full ties
  double distance;
};

bool nearer(const Entry& x, const Entry& y) {
  if (x.key != y.key) return x.key < y.key;
  // Missing neighbours come after every row number.
  const bool x_missing = x.id == kNoNeighbour;
  const bool y_missing = y.id == kNoNeighbour;
  if (x_missing != y_missing) return y_missing;
  if (x.id != y.id) return x.id < y.id;
  return x.position < y.position;
}

}  // namespace

void merge_nearest(uint64_t n_rows, const NeighbourColumns& a, const NeighbourColumns& b, int k,
                   bool larger_nearer, int32_t* ids, double* distances) {
  // A search's threads merge one row at a time: each keeps its own buffer.
  thread_local std::vector<Entry> row;
  row.resize(static_cast<size_t>(a.width + b.width));
  for (uint64_t r = 0; r < n_rows; ++r) {
    size_t filled = 0;
    for (const NeighbourColumns* list : {&a, &b}) {
      for (int j = 0; j < list->width; ++j) {
        const uint64_t at = r + static_cast<uint64_t>(j) * n_rows;
        const int32_t id = list->ids[at];
        const double distance = list->distances[at];
        const double key = id == kNoNeighbour ? INFINITY : (larger_nearer ? -distance : distance);
        row[filled] = Entry{key, id, static_cast<int32_t>(filled), distance};
        ++filled;
      }
    }
    std::sort(row.begin(), row.end(), nearer);
    for (int j = 0; j < k; ++j) {
      const uint64_t at = r + static_cast<uint64_t>(j) * n_rows;
      ids[at] = row[static_cast<size_t>(j)].id;
      distances[at] = row[static_cast<size_t>(j)].distance;
    }
  }
}

}  // namespace torvinex
