// The exact k-nearest-neighbour search: every query row against every
// reference row, the reference being an index's items or the rows of a
// matrix without an index. Distances are the index library's own for the
// metric, on nodes prepared as the library prepares a query's, so the search
// runs the vector code of the variant it is compiled in and answers with the
// very distances the forest and the graph walk compute.
//
// The query rows are taken a window at a time. For each window the
// reference is read block after block (a matrix's rows into nodes, on every
// thread; an index's items are read where they are mapped), and the threads
// share out the window's queries in tiles, each tile against the whole
// block, a few reference nodes at a time so that they stay in the caches
// across the tile's queries. Every query keeps its own running k nearest,
// touched only by the thread of its tile, and meets the reference rows in
// their order, so a candidate that ties the farthest kept never displaces
// it: ties go to the lower row, and the neighbours are the same for every
// thread count. A job with eligible rows meets those alone. Once a block,
// or a window, is in nodes, the job gives back the pages of the storage its
// rows were read from, so that a reference bigger than memory is never
// resident as a whole.
#ifndef TORVINEX_ENGINE_EXACT_SEARCH_H
#define TORVINEX_ENGINE_EXACT_SEARCH_H

#include "engine/failure.h"
#include "engine/metric.h"
#include "engine/rows.h"
#include "engine/search.h"
#include "engine/thread_runner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace torvinex {

// Bytes of nodes a window of queries, and a block of the reference, takes
// at most.
constexpr uint64_t kExactWindowBytes = 64ull << 20;
constexpr uint64_t kExactBlockBytes = 16ull << 20;
// Queries a thread takes against a block at a time, and reference nodes
// each query of the tile meets before the next few.
constexpr uint64_t kExactQueryTile = 32;
constexpr uint64_t kExactReferenceTile = 64;

// Nodes of the forest `Forest` (see forest/forest_view.h), one after
// another, each prepared from a row as the library prepares a query node.
template <typename Forest>
class NodeBlock {
 public:
  using Node = typename Forest::Node;

  NodeBlock(int n_dim, uint64_t capacity)
      : n_dim_(n_dim),
        stride_(node_stride(n_dim)),
        storage_(new double[capacity * (stride_ / sizeof(double))]) {}

  // Bytes a node takes in a block: a whole number of cache lines.
  static uint64_t node_stride(int n_dim) {
    const uint64_t bytes = Forest::node_bytes(n_dim);
    return (bytes + 63) / 64 * 64;
  }

  Node* node(uint64_t i) const {
    return reinterpret_cast<Node*>(reinterpret_cast<char*>(storage_.get()) + i * stride_);
  }

  // Node i from row `row` of `rows`; false when the row holds a value that
  // cannot enter the index.
  bool fill(uint64_t i, const RowSource& rows, uint64_t row) const {
    return Forest::prepare_node(node(i), n_dim_,
                                [&](float* values) { return rows.fill_row(row, values); });
  }

 private:
  int n_dim_;
  uint64_t stride_;
  std::unique_ptr<double[]> storage_;
};

// The reference of an exact search: the items of a loaded index, through
// its forest `index`, or the rows of `rows` (then `index` is null and only
// its type is used).
template <typename Forest>
struct ExactReference {
  const Forest* index = nullptr;
  const RowSource* rows = nullptr;
  uint64_t n_rows = 0;
};

// The running k nearest of each query of a window, by the library's raw
// distance, nearest first.
class RunningNearest {
 public:
  RunningNearest(uint64_t n_queries, int k)
      : k_(k),
        distances_(n_queries * static_cast<uint64_t>(k)),
        rows_(n_queries * static_cast<uint64_t>(k)),
        counts_(n_queries, 0) {}

  // The distance a candidate of query q must beat to be kept.
  float bound(uint64_t q) const {
    return counts_[q] < k_ ? std::numeric_limits<float>::infinity()
                           : distances_[q * width() + static_cast<uint64_t>(k_ - 1)];
  }

  // Keeps `row` at `distance`, nearer than bound(q), among q's nearest; a
  // tie with a kept row stays behind it.
  void keep(uint64_t q, float distance, int32_t row) {
    float* d = distances_.data() + q * width();
    int32_t* r = rows_.data() + q * width();
    int at = counts_[q] < k_ ? counts_[q]++ : k_ - 1;
    while (at > 0 && d[at - 1] > distance) {
      d[at] = d[at - 1];
      r[at] = r[at - 1];
      --at;
    }
    d[at] = distance;
    r[at] = row;
  }

  int count(uint64_t q) const { return counts_[q]; }
  const float* distances(uint64_t q) const { return distances_.data() + q * width(); }
  const int32_t* rows(uint64_t q) const { return rows_.data() + q * width(); }

 private:
  uint64_t width() const { return static_cast<uint64_t>(k_); }

  int k_;
  std::vector<float> distances_;
  std::vector<int32_t> rows_;
  std::vector<int> counts_;
};

// Fills nodes at .. at + n - 1 of `block` from rows row_of(at), ...,
// row_of(at + n - 1) of `rows` on `n_threads` threads; a row that cannot be
// read stops the fill with `fail_row(i, message)` for the lowest such i.
template <typename Forest, typename RowOf, typename FailRow>
void fill_nodes(const NodeBlock<Forest>& block, const RowSource& rows, uint64_t at, uint64_t n,
                int n_threads, RowOf row_of, FailRow fail_row) {
  const auto make_worker = [&] {
    return [&](uint64_t i) {
      if (!block.fill(at + i, rows, row_of(at + i))) throw non_finite_row(rows);
    };
  };
  run_rows(RowRun{n, static_cast<int>(kExactQueryTile), n_threads, nullptr}, make_worker,
           [&](uint64_t i, const std::string& message) { fail_row(at + i, message); });
}

// The most a stored value takes.
constexpr uint64_t kLargestValueBytes = 8;

// How many of the `size` rows row_of(from), row_of(from + 1), ... (at least
// one) may be read between two page releases: a row far from the others
// maps kFaultAroundBytes in each of the n_cols columns of a matrix stored by
// column, rows near each other about their span, and the rows read map at
// most kExactBlockBytes or what four rows far apart map, whichever is more
// (a single row of a wide matrix maps more than the block's bytes).
template <typename RowOf>
uint64_t rows_between_releases(uint64_t from, uint64_t size, uint64_t n_cols, RowOf row_of) {
  const uint64_t bound = std::max(kExactBlockBytes, 4 * kFaultAroundBytes * n_cols);
  uint64_t lowest = row_of(from);
  uint64_t highest = lowest;
  uint64_t count = 1;
  for (; count < size; ++count) {
    const uint64_t row = row_of(from + count);
    const uint64_t low = std::min(lowest, row);
    const uint64_t high = std::max(highest, row);
    const uint64_t per_column = std::min((count + 1) * kFaultAroundBytes,
                                         (high - low + 1) * kLargestValueBytes + 2 * kFaultAroundBytes);
    if (per_column * n_cols > bound) break;
    lowest = low;
    highest = high;
  }
  return count;
}

// Gives back the pages of rows read into nodes through `hook`, when there
// is one.
inline void release_read_pages(const std::function<void()>& hook) {
  if (hook) hook();
}

// Stops the search with the message of the reference matrix's row `row`
// (0-based), named as a build names it.
[[noreturn]] inline void stop_reference_row(uint64_t row, const std::string& message) {
  fail("%s (row %llu)", message, static_cast<unsigned long long>(row) + 1);
}

// Measures every query row of `job` against every row of `reference` of
// n_dim coordinates and `metric`: its query rows, or with none the
// reference's own rows (a row never meets itself), among the job's
// eligible rows when it has them. For each window of
// `size` queries from search row `start` on, `make_collector(size)` makes
// what keeps their candidates: `bound(q)`, the raw distance a candidate of
// query q must lie below, and `keep(q, distance, row)`, called by the
// thread of q's tile for each such candidate in the order of the rows;
// then `finish(start, size, queries, query_rows, collector)` takes the
// window's query nodes, their own rows (-1 for query rows) and the
// collector, on the calling thread.
template <typename Forest, typename MakeCollector, typename Finish>
void run_exact_pass(const ExactReference<Forest>& reference, const Metric& metric, int n_dim,
                    const SearchJob& job, MakeCollector make_collector, Finish finish) {
  using Node = typename Forest::Node;
  if (reference.n_rows < 1 || n_dim < 1) fail("Indexed reference metadata is invalid");
  const bool self_search = job.rows.queries == nullptr;
  if (!self_search) job.rows.queries->limit_values(metric, job.floor_rows);

  const uint64_t stride = NodeBlock<Forest>::node_stride(n_dim);
  const uint64_t n_rows = job.rows.n_rows;
  const uint64_t window = std::max<uint64_t>(
      kExactQueryTile, std::min<uint64_t>(kExactWindowBytes / stride, 8192));
  // The job's block size reads the reference, within a bound on its bytes.
  const uint64_t block = std::max<uint64_t>(
      1, std::min<uint64_t>(static_cast<uint64_t>(job.block_size), kExactBlockBytes / stride));
  // Query nodes of a window read from rows; reference nodes of a block read
  // from a matrix (an index's items are used where they lie).
  const bool query_items = self_search && reference.index != nullptr;
  std::unique_ptr<NodeBlock<Forest>> query_nodes;
  if (!query_items) {
    query_nodes.reset(new NodeBlock<Forest>(n_dim, std::min<uint64_t>(window, n_rows)));
  }
  std::unique_ptr<NodeBlock<Forest>> block_nodes;
  if (reference.index == nullptr) {
    block_nodes.reset(new NodeBlock<Forest>(n_dim, std::min<uint64_t>(block, reference.n_rows)));
  }
  std::vector<const Node*> queries;
  std::vector<int32_t> query_rows;
  // The block's nodes and their rows: the eligible ones alone, when the
  // job has eligible rows.
  std::vector<const Node*> nodes(static_cast<size_t>(std::min<uint64_t>(block, reference.n_rows)));
  std::vector<int32_t> node_rows(nodes.size());

  for (uint64_t start = 0; start < n_rows; start += window) {
    const uint64_t size = std::min(window, n_rows - start);
    queries.resize(size);
    query_rows.assign(size, -1);
    for (uint64_t q = 0; q < size; ++q) {
      const uint64_t source = job.rows.source_row(start + q);
      if (self_search) query_rows[q] = static_cast<int32_t>(source);
      queries[q] = query_items ? reference.index->item_node(static_cast<int32_t>(source))
                               : query_nodes->node(q);
    }
    if (!query_items) {
      const RowSource& rows = self_search ? *reference.rows : *job.rows.queries;
      const auto& release = self_search ? job.release_reference_pages : job.release_query_pages;
      const auto row_of = [&](uint64_t q) { return job.rows.source_row(start + q); };
      // Rows scattered over a file are read a few at a time, their pages
      // given back in between.
      for (uint64_t at = 0; at < size;) {
        const uint64_t n_fill =
            release ? rows_between_releases(at, size - at, rows.n_cols(), row_of) : size - at;
        fill_nodes(*query_nodes, rows, at, n_fill, job.n_threads, row_of,
                   [&](uint64_t q, const std::string& message) {
                     if (self_search) stop_reference_row(row_of(q), message);
                     stop_search_row(job, start + q, message);
                   });
        release_read_pages(release);
        at += n_fill;
      }
    }

    auto collector = make_collector(size);
    for (uint64_t first = 0; first < reference.n_rows; first += block) {
      const uint64_t n_read = std::min(block, reference.n_rows - first);
      if (reference.index == nullptr) {
        fill_nodes(
            *block_nodes, *reference.rows, 0, n_read, job.n_threads,
            [first](uint64_t i) { return first + i; },
            [first](uint64_t i, const std::string& message) {
              stop_reference_row(first + i, message);
            });
        release_read_pages(job.release_reference_pages);
      }
      uint64_t n_block = 0;
      for (uint64_t i = 0; i < n_read; ++i) {
        const int32_t row = static_cast<int32_t>(first + i);
        if (job.eligible != nullptr && job.eligible[row] == 0) continue;
        nodes[n_block] = reference.index != nullptr ? reference.index->item_node(row)
                                                    : block_nodes->node(i);
        node_rows[n_block++] = row;
      }
      const uint64_t n_tiles = (size + kExactQueryTile - 1) / kExactQueryTile;
      const auto make_worker = [&] {
        return [&](uint64_t tile) {
          const uint64_t q_end = std::min(size, (tile + 1) * kExactQueryTile);
          for (uint64_t r0 = 0; r0 < n_block; r0 += kExactReferenceTile) {
            const uint64_t r_end = std::min(n_block, r0 + kExactReferenceTile);
            for (uint64_t q = tile * kExactQueryTile; q < q_end; ++q) {
              const Node* query = queries[q];
              const int32_t own = query_rows[q];
              float bound = collector.bound(q);
              for (uint64_t r = r0; r < r_end; ++r) {
                const float d = Forest::distance(query, nodes[r], n_dim);
                if (d < bound && node_rows[r] != own) {
                  collector.keep(q, d, node_rows[r]);
                  bound = collector.bound(q);
                }
              }
            }
          }
        };
      };
      run_rows(RowRun{n_tiles, 1, job.n_threads, nullptr}, make_worker,
               [](uint64_t, const std::string& message) { fail(message); });
      if (job.progress != nullptr) {
        const double done = static_cast<double>(start) +
                            static_cast<double>(size) * static_cast<double>(first + n_read) /
                                static_cast<double>(reference.n_rows);
        job.progress->report(ProgressSink::Stage::rows, done, static_cast<double>(n_rows));
      }
    }

    finish(start, size, queries, query_rows, collector);
  }
}

// Answers `job` exactly against `reference` of n_dim coordinates and
// `metric`: its query rows, or with none the reference's own rows (each
// left out of its own neighbours, or first with `include_self`), each
// written through the job's writer with k 1-based neighbours and their
// distances as the metric reports them.
template <typename Forest>
void run_exact_search(const ExactReference<Forest>& reference, const Metric& metric, int n_dim,
                      const SearchJob& job) {
  using Node = typename Forest::Node;
  const bool self_search = job.rows.queries == nullptr;
  const int k = job.k;
  const int others = job.include_self ? k - 1 : k;
  const uint64_t needed = static_cast<uint64_t>(others) + (self_search ? 1 : 0);
  const uint64_t available = job.eligible != nullptr ? job.n_eligible : reference.n_rows;
  if (needed > available) fail("`k` is larger than the rows searched allow");
  std::vector<int32_t> neighbours(static_cast<size_t>(k));
  std::vector<double> distances(static_cast<size_t>(k));
  const auto make_collector = [others](uint64_t size) { return RunningNearest(size, others); };
  const auto finish = [&](uint64_t start, uint64_t size, const std::vector<const Node*>& queries,
                          const std::vector<int32_t>& query_rows,
                          const RunningNearest& nearest) {
    for (uint64_t q = 0; q < size; ++q) {
      int offset = 0;
      if (job.include_self) {
        neighbours[0] = query_rows[q] + 1;
        const float own = Forest::distance(queries[q], queries[q], n_dim);
        distances[0] =
            metric.reported_distance(static_cast<double>(Forest::normalized_distance(own)));
        offset = 1;
      }
      const float* d = nearest.distances(q);
      const int32_t* rows = nearest.rows(q);
      for (int j = 0; j < nearest.count(q); ++j) {
        neighbours[offset + j] = rows[j] + 1;
        distances[offset + j] =
            metric.reported_distance(static_cast<double>(Forest::normalized_distance(d[j])));
      }
      job.writer->write_row(start + q, neighbours.data(), distances.data());
    }
  };
  run_exact_pass(reference, metric, n_dim, job, make_collector, finish);
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_EXACT_SEARCH_H
