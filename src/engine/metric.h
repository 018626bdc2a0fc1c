// The distance an index answers with, as one object from the switch on the
// caller's metric code on: which of the index library's metrics stores and
// searches it, how its rows enter the index and how its distances reach the
// user.
#ifndef TORVINEX_ENGINE_METRIC_H
#define TORVINEX_ENGINE_METRIC_H

#include <cstdint>

namespace torvinex {

constexpr const char* kUnsupportedMetric = "Unsupported metric code";

class Metric {
 public:
  // The codes R passes: the index library's four metrics, then cosine and
  // correlation, which the library stores and searches as angular (the
  // latter over rows centred by their own means). kMetricNames names them.
  enum Kind { euclidean = 1, angular = 2, manhattan = 3, dot = 4, cosine = 5, correlation = 6 };

  // The metric of `code`; any other code is refused with "Unsupported metric code".
  static Metric from_code(int code);

  Kind kind() const { return kind_; }
  int code() const { return static_cast<int>(kind_); }
  // The index library's metric that stores and searches this one.
  Kind library_kind() const { return kind_ == cosine || kind_ == correlation ? angular : kind_; }
  const char* name() const;

  // Whether each row, reference and query alike, enters the index less the
  // mean of its own values: then 1 - cos of two rows is 1 - Pearson's r.
  bool centres_rows() const { return kind_ == correlation; }

  // Inner products: the larger, the nearer (and no metric space for a graph).
  bool larger_is_nearer() const { return kind_ == dot; }
  // The distance the user sees for the library's distance `d`: for cosine
  // and correlation, 1 - cos, which is d^2 / 2 of the angular distance d
  // between unit vectors.
  double reported_distance(double d) const {
    return kind_ == cosine || kind_ == correlation ? d * d / 2 : d;
  }
  // The library's raw distance, before it normalises it (the square of
  // euclidean and angular distances), of the distance `d` the user sees;
  // refused for inner products, which are no distance.
  double raw_distance(double d) const;
  // The largest absolute coordinate for which every distance of rows of
  // `n_dim` columns stays finite in single precision (for correlation, of
  // the rows before they are centred, which may double a coordinate).
  double value_limit(uint64_t n_dim) const;
  // The smallest largest absolute coordinate a row that is not all zero may
  // have for its distances to keep single precision: a float, which a row's
  // largest value in single precision must reach.
  double value_floor() const;

  bool operator==(const Metric& other) const { return kind_ == other.kind_; }

 private:
  explicit Metric(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The one table of the metrics: each code with the name R gives it, in the
// order R lists them.
struct MetricName {
  Metric::Kind kind;
  const char* name;
};
constexpr MetricName kMetricNames[] = {{Metric::euclidean, "euclidean"},
                                       {Metric::angular, "angular"},
                                       {Metric::manhattan, "manhattan"},
                                       {Metric::dot, "dot"},
                                       {Metric::cosine, "cosine"},
                                       {Metric::correlation, "correlation"}};

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_METRIC_H
