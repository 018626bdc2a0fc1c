// The build and search code compiled once per instruction set. Each variant
// unit includes the index library inside a namespace of its own, so the
// library's code for one instruction set never shares a symbol with another's,
// and fills an AnnoyVariant with its entry points; the routines call the
// variant chosen for the CPU at run time.
#ifndef TORVINEX_VARIANT_H
#define TORVINEX_VARIANT_H

#include "build.h"
#include "index.h"
#include "search_call.h"

#include <cstddef>
#include <functional>

#include <memory>

// The vector variants need GCC's target pragmas on x86-64; elsewhere only the
// baseline variant exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 7
#define TORVINEX_X86_VARIANTS 1
#endif

namespace torvinex {

// Entry points of one compiled variant.
struct AnnoyVariant {
  Rcpp::List (*build)(int metric, const QueryProvider& rows, const BuildJob& job);
  std::unique_ptr<AnnoyHandleBase> (*open)(int metric, IndexFile file, int n_ref, int n_dim,
                                           bool prefault);
  // Checks the request's numbers, loads the index, then prepares the search
  // (so that a bad metric or file is refused before the request's objects are
  // looked at), runs it and unloads.
  Rcpp::List (*search)(int metric, const std::string& path, int n_ref, int n_dim, bool prefault,
                       const std::function<void()>& check_request,
                       const std::function<PreparedSearch()>& prepare);
};

// Carries a metric type through a generic lambda.
template <typename Metric>
struct MetricTag {
  using type = Metric;
};

// The one switch from the R caller's metric code to the metric type of a
// variant's library: calls `visit(MetricTag<Metric>())` and returns its result.
template <typename Library, typename Visitor>
auto with_metric(int metric, Visitor&& visit)
    -> decltype(visit(MetricTag<typename Library::Euclidean>())) {
  switch (metric) {
    case 1:
      return visit(MetricTag<typename Library::Euclidean>());
    case 2:
      return visit(MetricTag<typename Library::Angular>());
    case 3:
      return visit(MetricTag<typename Library::Manhattan>());
    case 4:
      return visit(MetricTag<typename Library::DotProduct>());
    default:
      Rcpp::stop(kUnsupportedMetric);
  }
}

template <typename Library>
Rcpp::List build_variant(int metric, const QueryProvider& rows, const BuildJob& job) {
  return with_metric<Library>(metric, [&](auto tag) {
    using Metric = typename decltype(tag)::type;
    if (job.ordered_forest) {
      return build_annoy_index<typename Library::template OrderedIndex<Metric>>(rows, job);
    }
    return build_annoy_index<typename Library::template Index<Metric>>(rows, job);
  });
}

template <typename Library>
std::unique_ptr<AnnoyHandleBase> open_variant(int metric, IndexFile file, int n_ref, int n_dim,
                                              bool prefault) {
  return with_metric<Library>(metric, [&](auto tag) -> std::unique_ptr<AnnoyHandleBase> {
    using Index = typename Library::template Index<typename decltype(tag)::type>;
    check_recorded_dimension(n_dim);
    return std::unique_ptr<AnnoyHandleBase>(new LoadedAnnoyHandle<Index>(
        std::move(file), Metric::from_code(metric), n_ref, n_dim, prefault));
  });
}

template <typename Library>
Rcpp::List search_variant(int metric, const std::string& path, int n_ref, int n_dim,
                          bool prefault, const std::function<void()>& check_request,
                          const std::function<PreparedSearch()>& prepare) {
  return with_metric<Library>(metric, [&](auto tag) {
    using Index = typename Library::template Index<typename decltype(tag)::type>;
    check_recorded_dimension(n_dim);
    check_request();
    Index index(n_dim);
    load_index_file(index, path.c_str(), n_ref, prefault);
    const PreparedSearch search = prepare();
    run_search(index, n_ref, n_dim, search.job());
    index.unload();
    return search.result();
  });
}

template <typename Library>
constexpr AnnoyVariant make_variant() {
  return AnnoyVariant{&build_variant<Library>, &open_variant<Library>, &search_variant<Library>};
}

extern const AnnoyVariant baseline_variant;
#ifdef TORVINEX_X86_VARIANTS
extern const AnnoyVariant avx2_variant;
extern const AnnoyVariant avx512_variant;
#endif

// The fastest variant this CPU can run (or the one the package was built to
// use alone).
const AnnoyVariant& selected_variant();

}  // namespace torvinex

#endif  // TORVINEX_VARIANT_H
