// The merge of two lists of neighbours of the same rows into each row's
// nearest k, as an index in shards merges what each shard found into the
// running neighbours of its query rows.
#ifndef TORVINEX_ENGINE_NEIGHBOUR_MERGE_H
#define TORVINEX_ENGINE_NEIGHBOUR_MERGE_H

#include <cstdint>
#include <limits>

namespace torvinex {

// A neighbour not found: the bit pattern of R's missing integer.
constexpr int32_t kNoNeighbour = std::numeric_limits<int32_t>::min();

// Neighbours of n_rows rows, `width` a row, stored by column (row r's j-th
// at r + j * n_rows), a missing one as kNoNeighbour.
struct NeighbourColumns {
  const int32_t* ids;
  const double* distances;
  int width;
};

// Writes into `ids` and `distances` (n_rows x k, by column) each row's
// nearest k of the neighbours of `a` and `b` together: by distance (the
// largest first when `larger_nearer`), ties by the lower row number, missing
// neighbours last. k is at most a.width + b.width.
void merge_nearest(uint64_t n_rows, const NeighbourColumns& a, const NeighbourColumns& b, int k,
                   bool larger_nearer, int32_t* ids, double* distances);

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_NEIGHBOUR_MERGE_H
