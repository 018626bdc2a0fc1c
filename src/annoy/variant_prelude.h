// Everything a variant unit includes before it opens its namespace: the
// entry points it fills in for its library (see variant.h), the module's own
// headers and every system header that the index library includes, so that
// the library's includes inside the namespace find them already read.
#ifndef TORVINEX_ANNOY_VARIANT_PRELUDE_H
#define TORVINEX_ANNOY_VARIANT_PRELUDE_H

#include "annoy/handle.h"
#include "annoy/index_algorithms.h"
#include "annoy/index_build.h"
#include "annoy/library_metric.h"
#include "annoy/library_prelude.h"
#include "annoy/variant.h"
#include "engine/failure.h"
#include "engine/metric.h"

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#ifdef TORVINEX_X86_VARIANTS
#include <x86intrin.h>
#endif

namespace torvinex {

// Adapts one copy of the index library, passed as the type Library, to the plain function
// signatures of AnnoyVariant. Metrics and handles are known only at run time while the index types
// are templates, so calls go through with_library_metric, which turns the metric into a type tag
// for a generic lambda. Opening wraps a file in a typed handle behind AnnoyHandleBase; later calls
// on that handle recover its type through with_loaded_handle and pass on to the matching routine.
// Building, exact search over rows and the node layout start from a metric and need no handle.
// make_variant gathers the instantiations into one table.
template <typename Library>
BuiltIndex build_variant(const Metric& metric, const RowSource& rows, const BuildJob& job) {
  return with_library_metric<Library>(metric, [&](auto tag) {
    using Distance = typename decltype(tag)::type;
    // The flag is a run-time value but the index is a type, so both builders are compiled for each
    // metric. Whichever one ran, open_variant reads the file as the plain Index.
    if (job.ordered_forest) {
      return build_annoy_index<typename Library::template OrderedIndex<Distance>>(rows, job);
    }
    return build_annoy_index<typename Library::template Index<Distance>>(rows, job);
  });
}

template <typename Library>
std::unique_ptr<AnnoyHandleBase> open_variant(const Metric& metric, IndexFile file, int n_ref,
                                              int n_dim, bool prefault) {
  return with_library_metric<Library>(metric, [&](auto tag) -> std::unique_ptr<AnnoyHandleBase> {
    using Index = typename Library::template Index<typename decltype(tag)::type>;
    return std::unique_ptr<AnnoyHandleBase>(
        new LoadedAnnoyHandle<Index>(std::move(file), metric, n_ref, n_dim, prefault));
  });
}

// Calls `visit` with `handle` as the typed handle that open_variant() made
// for its metric.
template <typename Library, typename Visitor>
auto with_loaded_handle(const AnnoyHandleBase& handle, Visitor&& visit) {
  return with_library_metric<Library>(handle.metric(), [&](auto tag) {
    using Index = typename Library::template Index<typename decltype(tag)::type>;
    // The cast checks metric and variant at once: each variant's library sits in its own
    // namespace, so the same metric in another variant is an unrelated handle type and gives null
    // here.
    const auto* loaded = dynamic_cast<const LoadedAnnoyHandle<Index>*>(&handle);
    if (loaded == nullptr) fail("internal error: a handle given to a variant that did not open it");
    return visit(*loaded);
  });
}

template <typename Library>
void search_variant(const AnnoyHandleBase& handle, const SearchJob& job) {
  with_loaded_handle<Library>(handle, [&](const auto& loaded) { search_loaded(loaded, job); });
}

template <typename Library>
void exact_items_variant(const AnnoyHandleBase& handle, const SearchJob& job) {
  with_loaded_handle<Library>(handle, [&](const auto& loaded) { exact_search_loaded(loaded, job); });
}

template <typename Library>
void radius_variant(const AnnoyHandleBase& handle, const RadiusJob& job) {
  with_loaded_handle<Library>(handle, [&](const auto& loaded) { radius_search_loaded(loaded, job); });
}

// Needs no index: only the types of the library's index and nodes, through
// its forest's.
template <typename Library>
void exact_rows_variant(const Metric& metric, const RowSource& reference, const SearchJob& job) {
  with_library_metric<Library>(metric, [&](auto tag) {
    using Index = typename Library::template Index<typename decltype(tag)::type>;
    ExactReference<ForestView<Index>> rows;
    // Only the address is kept, so the reference rows must outlive the search below.
    rows.rows = &reference;
    rows.n_rows = reference.n_rows();
    run_exact_search(rows, metric, static_cast<int>(reference.n_cols()), job);
  });
}

// Takes ownership of `knn`. The lambda holds it by reference and moves it on only after the
// handle's type is confirmed; if that check fails, the array is freed with this parameter.
template <typename Library>
GraphLists prune_variant(const AnnoyHandleBase& handle, std::unique_ptr<int32_t[]> knn, int k,
                         int degree, int n_threads) {
  return with_loaded_handle<Library>(handle, [&](const auto& loaded) {
    return prune_loaded(loaded, std::move(knn), k, degree, n_threads);
  });
}

template <typename Library>
RefineOutcome refine_variant(const AnnoyHandleBase& handle, NeighbourGraph& graph,
                             const RefineSettings& settings, ProgressSink* progress) {
  return with_loaded_handle<Library>(
      handle, [&](const auto& loaded) { return refine_loaded(loaded, graph, settings, progress); });
}

template <typename Library>
void read_items_variant(const AnnoyHandleBase& handle, const int* rows, int n_rows, double* out) {
  with_loaded_handle<Library>(
      handle, [&](const auto& loaded) { read_items_loaded(loaded, rows, n_rows, out); });
}

// The layout of the library's nodes of `metric` and `n_dim`, computed as its
// index's constructor computes its node size and leaf capacity.
template <typename Library>
NodeLayout node_layout_variant(int metric, int n_dim) {
  return with_library_metric<Library>(Metric::from_code(metric), [n_dim](auto tag) {
    using Distance = typename decltype(tag)::type;
    using Index = typename Library::template Index<Distance>;
    using Node = typename Index::Node;
    // Counted from the offset of `v` rather than sizeof(Node), since the vector's length is known
    // only at run time.
    const size_t node_size = offsetof(Node, v) + static_cast<size_t>(n_dim) * sizeof(float);
    const size_t children_offset = offsetof(Node, children);
    NodeExtra extra;
    size_t extra_offset;
    // Must be `if constexpr`: a node type has only its own metric's extra field, so naming the
    // others' would not compile.
    if constexpr (std::is_same<Distance, typename Library::DotProduct>::value) {
      extra = NodeExtra::kDotFactor;
      extra_offset = offsetof(Node, dot_factor);
    } else if constexpr (std::is_same<Distance, typename Library::Angular>::value) {
      extra = NodeExtra::kSquaredLength;
      extra_offset = offsetof(Node, norm);
    } else {
      extra = NodeExtra::kPlaneOffset;
      extra_offset = offsetof(Node, a);
    }
    // The leaf capacity is the number of whole ids that fit from `children` to the node's end,
    // over the vector's space too. With `children` at byte 4, `v` at byte 12 and n_dim 10, a node
    // takes 12 + 40 = 52 bytes and holds (52 - 4) / 4 = 12 four-byte ids.
    return NodeLayout{Index::D::name(),
                      node_size,
                      children_offset,
                      static_cast<NodeId>((node_size - children_offset) / sizeof(NodeId)),
                      offsetof(Node, v),
                      extra,
                      extra_offset};
  });
}

template <typename Library>
constexpr AnnoyVariant make_variant() {
  // Filled by position, so the order must follow AnnoyVariant's fields. The search and exact_items
  // entries share a signature: swapping them would still compile.
  return AnnoyVariant{&build_variant<Library>,  &open_variant<Library>,
                      &search_variant<Library>, &exact_items_variant<Library>,
                      &exact_rows_variant<Library>, &radius_variant<Library>,
                      &prune_variant<Library>,
                      &refine_variant<Library>, &read_items_variant<Library>,
                      &node_layout_variant<Library>,
                      Library::Random::default_seed};
}

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_VARIANT_PRELUDE_H
