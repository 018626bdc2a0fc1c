// The radius search: every indexed item within a distance of each query
// row (of each indexed item itself, which is left out), nearest first,
// ties by item. Approximate by a walk of the search graph that keeps
// expanding while its candidates lie within the radius (see
// GraphWalker::set_radius()), or exact by measuring every item (see
// exact_search.h). Either way a candidate is kept when the distance the
// metric reports for it is at most the radius, so both keep the same
// items of those they meet.
#ifndef TORVINEX_ENGINE_RADIUS_SEARCH_H
#define TORVINEX_ENGINE_RADIUS_SEARCH_H

#include "engine/exact_search.h"
#include "engine/failure.h"
#include "engine/graph_walk.h"
#include "engine/metric.h"
#include "engine/search.h"
#include "engine/thread_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace torvinex {

// The items found for each row, 1-based, nearest first, with the distances
// the metric reports. Each row is written by the one thread that searches
// it.
struct RadiusLists {
  explicit RadiusLists(uint64_t n_rows) : index(n_rows), distance(n_rows), capped(n_rows, 0) {}
  std::vector<std::vector<int32_t>> index;
  std::vector<std::vector<double>> distance;
  // Rows that had more items within the radius than the cap let through.
  std::vector<char> capped;
};

struct RadiusJob {
  // The rows, the walk's settings, threads, blocks and progress (its `k`,
  // `include_self` and `writer` are not used).
  const SearchJob* search = nullptr;
  double radius = 0;       // as the metric reports distances
  int max_neighbours = 0;  // items kept a row at most; 0 keeps all
  bool exact = false;      // measure every item rather than walk the graph
  RadiusLists* lists = nullptr;
};

// A raw distance of the library a little above that of `radius`, below
// which every candidate within the radius lies, whatever the rounding.
inline float loose_raw_radius(const Metric& metric, double radius) {
  const double raw = metric.raw_distance(radius);
  return std::nextafter(static_cast<float>(raw * (1 + 1e-5) + 1e-30),
                        std::numeric_limits<float>::infinity());
}

// Stores into row r of job.lists the candidates `found` (raw distance, item)
// whose reported distance is within the radius, but for item `self` (-1:
// none), nearest first and ties by item, at most the cap.
template <typename Forest>
void store_within(const RadiusJob& job, const Metric& metric, uint64_t r, int32_t self,
                  std::vector<std::pair<float, int32_t>>& found) {
  std::sort(found.begin(), found.end());
  std::vector<int32_t>& index = job.lists->index[r];
  std::vector<double>& distance = job.lists->distance[r];
  index.clear();
  distance.clear();
  for (const std::pair<float, int32_t>& entry : found) {
    if (entry.second == self) continue;
    const double reported =
        metric.reported_distance(static_cast<double>(Forest::normalized_distance(entry.first)));
    if (!(reported <= job.radius)) continue;
    if (job.max_neighbours > 0 && static_cast<int>(index.size()) == job.max_neighbours) {
      job.lists->capped[r] = 1;
      break;
    }
    index.push_back(entry.second + 1);
    distance.push_back(reported);
  }
}

// Every item's candidates below a bound, in the order of the items.
class RadiusCollector {
 public:
  RadiusCollector(uint64_t n_queries, float bound) : bound_(bound), found_(n_queries) {}
  float bound(uint64_t) const { return bound_; }
  void keep(uint64_t q, float distance, int32_t row) { found_[q].emplace_back(distance, row); }
  std::vector<std::pair<float, int32_t>>& found(uint64_t q) { return found_[q]; }

 private:
  float bound_;
  std::vector<std::vector<std::pair<float, int32_t>>> found_;
};

// The radius search of `job` by measuring every item of `reference`.
template <typename Forest>
void run_exact_radius(const ExactReference<Forest>& reference, const Metric& metric, int n_dim,
                      const RadiusJob& job) {
  using Node = typename Forest::Node;
  const float bound = loose_raw_radius(metric, job.radius);
  const auto make_collector = [bound](uint64_t size) { return RadiusCollector(size, bound); };
  const auto finish = [&](uint64_t start, uint64_t size, const std::vector<const Node*>&,
                          const std::vector<int32_t>&, RadiusCollector& collector) {
    // The own row was never met, so none is left out here.
    for (uint64_t q = 0; q < size; ++q) {
      store_within<Forest>(job, metric, start + q, -1, collector.found(q));
    }
  };
  run_exact_pass(reference, metric, n_dim, *job.search, make_collector, finish);
}

// The radius search of `job` by walking `graph`, the search graph of
// the index of the forest `forest`, whose items have n_dim coordinates.
template <typename Forest>
void run_radius_walk(const Forest& forest, const Metric& metric, int n_dim, const RadiusJob& job,
                     const SearchGraphView& graph) {
  const SearchJob& search = *job.search;
  const bool self_search = search.rows.queries == nullptr;
  if (!self_search) search.rows.queries->limit_values(metric, search.floor_rows);
  const float bound = loose_raw_radius(metric, job.radius);
  auto make_worker = [&] {
    struct Worker {
      std::vector<float> row;
      std::vector<int32_t> ids;
      std::vector<float> distances;
      std::vector<std::pair<float, int32_t>> found;
      std::unique_ptr<GraphWalker<Forest>> walker;
    };
    auto state = std::make_shared<Worker>();
    state->row.resize(static_cast<size_t>(n_dim));
    state->walker.reset(new GraphWalker<Forest>(forest, graph, n_dim, search.ef, search.n_seeds,
                                                search.walk_seeds));
    state->walker->set_radius(bound);
    state->walker->set_eligible(search.eligible);
    return [&, state](uint64_t r) {
      Worker& w = *state;
      const uint64_t source = search.rows.source_row(r);
      if (self_search) {
        forest.get_item(static_cast<int32_t>(source), w.row.data());
      } else if (!search.rows.queries->fill_row(source, w.row.data())) {
        throw non_finite_row(*search.rows.queries);
      }
      w.walker->search(w.row.data(), 1, w.ids, w.distances);
      w.found.assign(w.walker->within().begin(), w.walker->within().end());
      store_within<Forest>(job, metric, r, self_search ? static_cast<int32_t>(source) : -1,
                           w.found);
    };
  };
  const RowRun run{search.rows.n_rows, search.block_size, search.n_threads, search.progress};
  run_rows(run, make_worker,
           [&](uint64_t r, const std::string& message) { stop_search_row(search, r, message); });
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_RADIUS_SEARCH_H
