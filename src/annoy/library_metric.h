// The index library's type for each metric, for a unit that includes the
// library inside a namespace of its own (see annoy_library.h).
#ifndef TORVINEX_ANNOY_LIBRARY_METRIC_H
#define TORVINEX_ANNOY_LIBRARY_METRIC_H

#include "engine/failure.h"
#include "engine/metric.h"

namespace torvinex {

// Carries one of the library's metric types through a generic lambda.
template <typename Distance>
struct DistanceTag {
  using type = Distance;
};

// The switch from a metric to the type of `Library` that stores and searches
// it: calls `visit(DistanceTag<Distance>())` and returns its result.
template <typename Library, typename Visitor>
auto with_library_metric(const Metric& metric, Visitor&& visit)
    -> decltype(visit(DistanceTag<typename Library::Euclidean>())) {
  switch (metric.library_kind()) {
    case Metric::euclidean:
      return visit(DistanceTag<typename Library::Euclidean>());
    case Metric::manhattan:
      return visit(DistanceTag<typename Library::Manhattan>());
    case Metric::dot:
      return visit(DistanceTag<typename Library::DotProduct>());
    case Metric::angular:  // which also stores cosine and correlation
      return visit(DistanceTag<typename Library::Angular>());
    default:
      fail(kUnsupportedMetric);
  }
}

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_LIBRARY_METRIC_H
