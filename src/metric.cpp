#include "metric.h"
#include "torvinex.h"

#include <cfloat>
#include <cmath>

namespace torvinex {

Metric Metric::from_code(int code) {
  switch (code) {
    case euclidean:
    case angular:
    case manhattan:
    case dot:
    case cosine:
      return Metric(static_cast<Kind>(code));
    default:
      Rcpp::stop(kUnsupportedMetric);
  }
}

const char* Metric::name() const {
  switch (kind_) {
    case euclidean:
      return "euclidean";
    case angular:
      return "angular";
    case manhattan:
      return "manhattan";
    case dot:
      return "dot";
    case cosine:
      return "cosine";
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
