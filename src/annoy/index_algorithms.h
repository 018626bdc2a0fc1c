// The algorithms that run on a loaded index, beside the handle that holds it
// rather than inside it: the search (through the forest, or the walk of the
// search graph), the exact search (of the items, or of rows without an
// index), the radius search, the pruning of a k-NN graph into the search graph, and the
// refinement of a k-NN graph. Each is a template over the library's index
// type, compiled in every variant against that variant's distance kernels
// (variant_prelude.h); the routines call the entry points below, which run
// the variant the CPU runs. A new algorithm adds a template here and an entry
// to the variants (variant.h); the handle does not change.
#ifndef TORVINEX_ANNOY_INDEX_ALGORITHMS_H
#define TORVINEX_ANNOY_INDEX_ALGORITHMS_H

#include "annoy/handle.h"
#include "annoy/variant.h"
#include "engine/exact_search.h"
#include "engine/progress_sink.h"
#include "engine/radius_search.h"
#include "engine/refine.h"
#include "engine/search.h"
#include "engine/search_graph_build.h"
#include "forest/forest_leaves.h"
#include "forest/forest_view.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace torvinex {

// Runs a prepared search against the handle's loaded index.
inline void search_index(const AnnoyHandleBase& handle, const SearchJob& job) {
  selected_variant().search(handle, job);
}

// Answers a prepared search exactly against the handle's loaded items (see
// exact_search.h).
inline void search_index_exactly(const AnnoyHandleBase& handle, const SearchJob& job) {
  selected_variant().exact_items(handle, job);
}

// Answers a prepared search exactly against the rows `reference`, without
// an index, by the distances of `metric`.
inline void search_rows_exactly(const Metric& metric, const RowSource& reference,
                                const SearchJob& job) {
  selected_variant().exact_rows(metric, reference, job);
}

// Answers a prepared radius search against the handle's loaded index: by
// walking its search graph, or exactly.
inline void search_index_within(const AnnoyHandleBase& handle, const RadiusJob& job) {
  selected_variant().radius(handle, job);
}

// The search graph's lists pruned from `knn`, a k-NN graph of the handle's
// items (row-major n_ref x k, 0-based, none the row itself; released once the
// lists are pruned), with at most `degree` neighbours an item.
inline GraphLists prune_search_graph(const AnnoyHandleBase& handle,
                                     std::unique_ptr<int32_t[]> knn, int k, int degree,
                                     int n_threads) {
  return selected_variant().prune(handle, std::move(knn), k, degree, n_threads);
}

// Refines `graph`, a k-NN graph of the handle's items (or, with a leaf size
// in `settings`, one started from the leaves of the index's forest), with
// the index's own distances reported as its metric's (see refine.h).
inline RefineOutcome refine_by_index(const AnnoyHandleBase& handle, NeighbourGraph& graph,
                                     const RefineSettings& settings, ProgressSink* progress) {
  return selected_variant().refine(handle, graph, settings, progress);
}

// The coordinates of the handle's items rows[0], ..., rows[n_rows - 1]
// (1-based, checked by the caller) into `out`, an n_rows x n_dim matrix of
// doubles stored by column, as the index holds them (in single precision).
inline void read_index_items(const AnnoyHandleBase& handle, const int* rows, int n_rows,
                             double* out) {
  selected_variant().read_items(handle, rows, n_rows, out);
}

// The same on the typed handle of one variant and metric.

// The forest of the handle's loaded index, as the engine's searches take it.
template <typename Index>
ForestView<Index> forest_of(const LoadedAnnoyHandle<Index>& handle) {
  return ForestView<Index>(handle.index(), handle.n_dim(), handle.n_ref());
}

template <typename Index>
void search_loaded(const LoadedAnnoyHandle<Index>& handle, const SearchJob& job) {
  const ForestView<Index> forest = forest_of(handle);
  const InMemoryGraph* graph = handle.graph();
  if (job.use_graph && graph != nullptr) graph->check_unchanged();
  const std::unique_ptr<SearchGraphView> walked =
      graph != nullptr ? std::make_unique<SearchGraphView>(graph->view()) : nullptr;
  run_search(forest, handle.metric(), handle.n_ref(), handle.n_dim(), job, walked.get());
}

template <typename Index>
void exact_search_loaded(const LoadedAnnoyHandle<Index>& handle, const SearchJob& job) {
  const ForestView<Index> forest = forest_of(handle);
  ExactReference<ForestView<Index>> reference;
  reference.index = &forest;
  reference.n_rows = static_cast<uint64_t>(handle.n_ref());
  run_exact_search(reference, handle.metric(), handle.n_dim(), job);
}

template <typename Index>
void radius_search_loaded(const LoadedAnnoyHandle<Index>& handle, const RadiusJob& job) {
  if (job.exact) {
    const ForestView<Index> forest = forest_of(handle);
    ExactReference<ForestView<Index>> reference;
    reference.index = &forest;
    reference.n_rows = static_cast<uint64_t>(handle.n_ref());
    run_exact_radius(reference, handle.metric(), handle.n_dim(), job);
    return;
  }
  const InMemoryGraph* graph = handle.graph();
  if (graph == nullptr) fail("A radius search by the graph needs the index's search graph");
  graph->check_unchanged();
  run_radius_walk(forest_of(handle), handle.metric(), handle.n_dim(), job, graph->view());
}

template <typename Index>
GraphLists prune_loaded(const LoadedAnnoyHandle<Index>& handle, std::unique_ptr<int32_t[]> knn,
                        int k, int degree, int n_threads) {
  const Index& index = handle.index();
  const int dimension = handle.n_dim();
  // Both orders of a pair compute alike, so a pair's distance is one number.
  const auto key = [&index, dimension](uint32_t a, uint32_t b) {
    if (a > b) std::swap(a, b);
    return Index::D::distance(index.item_node(static_cast<int32_t>(a)),
                              index.item_node(static_cast<int32_t>(b)), dimension);
  };
  return build_search_graph(std::move(knn), static_cast<uint64_t>(handle.n_ref()), k, degree,
                            n_threads, key);
}

template <typename Index>
void read_items_loaded(const LoadedAnnoyHandle<Index>& handle, const int* rows, int n_rows,
                       double* out) {
  const Index& index = handle.index();
  const int n_dim = handle.n_dim();
  std::vector<float> item(static_cast<size_t>(n_dim));
  for (int r = 0; r < n_rows; ++r) {
    index.get_item(rows[r] - 1, item.data());
    for (int j = 0; j < n_dim; ++j) {
      out[static_cast<size_t>(j) * static_cast<size_t>(n_rows) + static_cast<size_t>(r)] =
          static_cast<double>(item[static_cast<size_t>(j)]);
    }
  }
}

template <typename Index>
RefineOutcome refine_loaded(const LoadedAnnoyHandle<Index>& handle, NeighbourGraph& graph,
                            const RefineSettings& settings, ProgressSink* progress) {
  const Index& index = handle.index();
  const auto distance = [&index](int32_t a, int32_t b) { return index.get_distance(a, b); };
  if (settings.leaf_size == 0) {
    return refine_knn_graph(graph, distance, handle.metric(), settings, progress);
  }
  const ForestLeaves leaves = forest_leaves(index, static_cast<int32_t>(handle.n_ref()));
  return refine_knn_graph(graph, distance, handle.metric(), settings, progress, &leaves);
}

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_INDEX_ALGORITHMS_H
