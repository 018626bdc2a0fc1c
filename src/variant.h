// The build and search code compiled once per instruction set. Each variant
// unit includes the index library inside a namespace of its own, so the
// library's code for one instruction set never shares a symbol with another's,
// and fills an AnnoyVariant with its entry points; the routines call the
// variant chosen for the CPU at run time.
#ifndef TORVINEX_VARIANT_H
#define TORVINEX_VARIANT_H

#include "build.h"
#include "index.h"
#include "metric.h"

#include <memory>
#include <string>
#include <utility>

// The vector variants need GCC's target pragmas on x86-64; elsewhere only the
// baseline variant exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 7
#define TORVINEX_X86_VARIANTS 1
#endif

namespace torvinex {

// Entry points of one compiled variant.
struct AnnoyVariant {
  Rcpp::List (*build)(const Metric& metric, const QueryProvider& rows, const BuildJob& job);
  std::unique_ptr<AnnoyHandleBase> (*open)(const Metric& metric, const std::string& path,
                                           int n_ref, int n_dim, bool prefault);
};

// Carries one of the index library's distance types through a generic lambda.
template <typename Distance>
struct DistanceTag {
  using type = Distance;
};

// The one switch from a metric to the distance type of a variant's library
// that stores and searches it: calls `visit(DistanceTag<Distance>())` and
// returns its result.
template <typename Library, typename Visitor>
auto with_metric(const Metric& metric, Visitor&& visit)
    -> decltype(visit(DistanceTag<typename Library::Euclidean>())) {
  switch (metric.library_kind()) {
    case Metric::euclidean:
      return visit(DistanceTag<typename Library::Euclidean>());
    case Metric::angular:
      return visit(DistanceTag<typename Library::Angular>());
    case Metric::manhattan:
      return visit(DistanceTag<typename Library::Manhattan>());
    case Metric::dot:
      return visit(DistanceTag<typename Library::DotProduct>());
    default:
      Rcpp::stop(kUnsupportedMetric);
  }
}

// The same switch for the metric of an R caller's code.
template <typename Library, typename Visitor>
auto with_metric(int code, Visitor&& visit) {
  return with_metric<Library>(Metric::from_code(code), std::forward<Visitor>(visit));
}

template <typename Library>
Rcpp::List build_variant(const Metric& metric, const QueryProvider& rows, const BuildJob& job) {
  return with_metric<Library>(metric, [&](auto tag) {
    using Distance = typename decltype(tag)::type;
    if (job.ordered_forest) {
      return build_annoy_index<typename Library::template OrderedIndex<Distance>>(rows, job);
    }
    return build_annoy_index<typename Library::template Index<Distance>>(rows, job);
  });
}

template <typename Library>
std::unique_ptr<AnnoyHandleBase> open_variant(const Metric& metric, const std::string& path,
                                              int n_ref, int n_dim, bool prefault) {
  return with_metric<Library>(metric, [&](auto tag) -> std::unique_ptr<AnnoyHandleBase> {
    using Index = typename Library::template Index<typename decltype(tag)::type>;
    return std::unique_ptr<AnnoyHandleBase>(
        new LoadedAnnoyHandle<Index>(metric, path, n_ref, n_dim, prefault));
  });
}

template <typename Library>
constexpr AnnoyVariant make_variant() {
  return AnnoyVariant{&build_variant<Library>, &open_variant<Library>};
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
