// The metric table handed to R, which reads its names and codes from here.
#include "engine/metric.h"
#include "r_errors.h"

// The codes of the metrics, named, in the order R lists them.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector cpp_metric_table() {
  Rcpp::IntegerVector codes;
  for (const torvinex::MetricName& metric : torvinex::kMetricNames) {
    codes.push_back(metric.kind, metric.name);
  }
  return codes;
}
