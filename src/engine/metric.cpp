// The metric codes, names and the value bound of each metric.
#include "engine/metric.h"

#include "engine/failure.h"

#include <cfloat>
#include <cmath>

namespace torvinex {

Metric Metric::from_code(int code) {
  for (const MetricName& metric : kMetricNames) {
    if (metric.kind == code) return Metric(metric.kind);
  }
  fail(kUnsupportedMetric);
}

const char* Metric::name() const {
  for (const MetricName& metric : kMetricNames) {
    if (metric.kind == kind_) return metric.name;
  }
  return "";
}

double Metric::value_limit(uint64_t n_dim) const {
  // Half the float range, so that a sum of two such terms cannot overflow,
  // against the largest term each metric computes from values of magnitude v:
  //   euclidean, manhattan: the squared length of a difference, sum (x - y)^2,
  //     at most n_dim (2 v)^2 (the split planes of both take that length);
  //   dot: an inner product or squared length, at most n_dim v^2;
  //   angular: the product of two squared lengths, at most (n_dim v^2)^2.
  const double room = static_cast<double>(FLT_MAX) / 2;
  const double n = static_cast<double>(n_dim);
  switch (library_kind()) {
    case euclidean:
    case manhattan:
      return std::sqrt(room / (4 * n));
    case dot:
      return std::sqrt(room / n);
    default:
      return std::sqrt(std::sqrt(room) / n);
  }
}

}  // namespace torvinex
