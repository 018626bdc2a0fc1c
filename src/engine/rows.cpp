// The checks every row source applies to the rows it hands out, and the
// centring of rows for the metrics that take them centred.
#include "engine/rows.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

namespace torvinex {
namespace {

// Subtracts the mean of the `n` values at `values` (summed in double) from
// each; returns the largest magnitude of the centred values, 0 for a row
// whose values are all equal.
double centre_values(float* values, uint64_t n) {
  double sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += static_cast<double>(values[i]);
  const double mean = sum / static_cast<double>(n);
  double largest = 0;
  for (uint64_t i = 0; i < n; ++i) {
    values[i] = static_cast<float>(static_cast<double>(values[i]) - mean);
    largest = std::fmax(largest, std::fabs(static_cast<double>(values[i])));
  }
  return largest;
}

}  // namespace

void RowSource::read_rows(uint64_t first, uint64_t count, float* out, bool* readable) const {
  const uint64_t n = n_cols();
  for (uint64_t i = 0; i < count; ++i) readable[i] = read_row(first + i, out + i * n);
}

void RowSource::check_row(uint64_t row, float* out) const {
  const uint64_t n = n_cols();
  double largest = 0;
  for (uint64_t col = 0; col < n; ++col) {
    // A plain comparison: read_row() refuses values that are not finite.
    const double magnitude = std::fabs(static_cast<double>(out[col]));
    if (magnitude > largest) largest = magnitude;
    if (!(magnitude < limit_)) {
      char text[256];
      std::snprintf(text, sizeof(text),
                    "%s contains %g, too large for %s distances in %llu dimensions (values must "
                    "stay below %.3g in magnitude)",
                    label_, static_cast<double>(out[col]), metric_,
                    static_cast<unsigned long long>(n), limit_);
      throw RowError(text);
    }
  }
  // An all-zero row is the origin, which every metric handles.
  if (largest < floor_ && (largest > 0 || (largest = largest_stored_magnitude(row)) > 0)) {
    char text[320];
    std::snprintf(text, sizeof(text),
                  "%s contains a row whose largest value is %g in magnitude, too small for %s "
                  "distances in single precision (a row that is not all zero needs a value of "
                  "at least %.9g in magnitude; scale all rows and queries by one factor)",
                  label_, largest, metric_, floor_);
    throw RowError(text);
  }
  if (centring_ == nullptr) return;
  // A constant row centres to the origin; one that varies a little less than
  // the floor would lose its digits as any tiny row would.
  const double spread = centre_values(out, n);
  if (spread > 0 && spread < floor_) {
    char text[320];
    std::snprintf(text, sizeof(text),
                  "%s contains a row whose values differ from their mean by at most %g, too "
                  "little for %s distances in single precision (a row that is not constant "
                  "needs a value at least %.9g from its mean; scale all rows and queries by "
                  "one factor)",
                  label_, spread, centring_, floor_);
    throw RowError(text);
  }
}

void RowSource::limit_values(const Metric& metric, bool floor_rows) {
  // Messages name the library's metric, whose distances the bounds keep.
  metric_ = Metric::from_code(metric.library_kind()).name();
  limit_ = metric.value_limit(n_cols());
  floor_ = floor_rows ? metric.value_floor() : 0;
  centring_ = metric.centres_rows() ? metric.name() : nullptr;
}

RowReader::RowReader(const RowSource& rows)
    : rows_(rows),
      n_cols_(rows.n_cols()),
      capacity_(std::max<uint64_t>(1, std::min(rows.rows_per_read(), rows.n_rows()))) {
  if (capacity_ == 1) return;
  // Without the memory for a block, rows are read one by one.
  try {
    values_.resize(static_cast<size_t>(capacity_ * n_cols_));
    readable_.reset(new bool[capacity_]);
  } catch (const std::bad_alloc&) {
    capacity_ = 1;
    std::vector<float>().swap(values_);
  }
}

bool RowReader::fill_row(uint64_t row, float* out, uint64_t end) {
  if (capacity_ == 1) return rows_.fill_row(row, out);
  if (row < first_ || row >= first_ + count_) {
    first_ = row;
    count_ = std::min(capacity_, std::min(std::max(end, row + 1), rows_.n_rows()) - row);
    rows_.read_rows(first_, count_, values_.data(), readable_.get());
  }
  const uint64_t at = row - first_;
  if (!readable_[at]) return false;
  std::copy(values_.begin() + at * n_cols_, values_.begin() + (at + 1) * n_cols_, out);
  rows_.check_row(row, out);
  return true;
}

RowError non_finite_row(const RowSource& rows) {
  return RowError(std::string(rows.label()) + " contains non-finite values");
}

}  // namespace torvinex
