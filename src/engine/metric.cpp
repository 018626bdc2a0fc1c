// The metric codes, names, the value bound of each metric and its
// distances' conversions.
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

double Metric::raw_distance(double d) const {
  switch (kind_) {
    case euclidean:
    case angular:
      return d * d;
    case cosine:
    case correlation:
      return 2 * d;  // 1 - cos is d^2 / 2 of the angular distance d
    case manhattan:
      return d;
    default:
      fail("Inner products are no distance to search within");
  }
}

double Metric::value_limit(uint64_t n_dim) const {
  // Half the float range, so that a sum of two such terms cannot overflow,
  // against the largest term each metric computes from values of magnitude v:
  //   euclidean, manhattan: the squared length of a difference, sum (x - y)^2,
  //     at most n_dim (2 v)^2 (the split planes of both take that length);
  //   dot: an inner product or squared length, at most n_dim v^2;
  //   angular: the product of two squared lengths, at most (n_dim v^2)^2;
  //     a centred row's coordinates reach up to 2 v.
  const double room = static_cast<double>(FLT_MAX) / 2;
  const double n = static_cast<double>(n_dim);
  switch (library_kind()) {
    case euclidean:
    case manhattan:
      return std::sqrt(room / (4 * n));
    case dot:
      return std::sqrt(room / n);
    default:
      return std::sqrt(std::sqrt(room) / n) / (centres_rows() ? 2 : 1);
  }
}

double Metric::value_floor() const {
  // Float's smallest normal number FLT_MIN (1.2e-38) against the smallest
  // term each metric computes from a row whose largest coordinate is v, so
  // that it keeps float's full precision; below, the terms become subnormal
  // (a few digits) or 0, and every distance among such rows with them:
  //   euclidean: the squared length of a difference, of order v^2;
  //   manhattan: its distances need no squares, but the library normalises
  //     its split planes by their squared lengths, of order v^2;
  //   dot: the product of two coordinates, of order v^2;
  //   angular: the product of two squared lengths, of order v^4 (below it the
  //     library takes the cosine for 0, every distance for sqrt(2)).
  // The floor is compared with values in single precision, so it is the
  // float it rounds up to: 2^-63 exactly, and 3.29272276e-10 for the fourth
  // root 3.29272254e-10 (a float at least as large is accepted; the float
  // nearest that root is below it and is refused).
  const double smallest = static_cast<double>(FLT_MIN);
  double floor;
  switch (library_kind()) {
    case euclidean:
    case manhattan:
    case dot:
      floor = std::sqrt(smallest);
      break;
    default:
      floor = std::sqrt(std::sqrt(smallest));
  }
  float applied = static_cast<float>(floor);
  if (static_cast<double>(applied) < floor) applied = std::nextafter(applied, FLT_MAX);
  return static_cast<double>(applied);
}

}  // namespace torvinex
