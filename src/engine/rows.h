// The rows that a build indexes or a search answers, as the engine reads
// them: a source of float rows of one width, read by any thread, and the
// conversion of a stored value to the single precision the index holds.
#ifndef TORVINEX_ENGINE_ROWS_H
#define TORVINEX_ENGINE_ROWS_H

#include "engine/metric.h"
#include "engine/row_error.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace torvinex {

// Bytes the kernel maps around a page that a read of a file or shared
// memory mapping faults in (its default fault-around window, aligned to its
// size): a read of a few bytes leaves this much of the mapping resident.
constexpr uint64_t kFaultAroundBytes = 64ull << 10;

constexpr const char* kReferenceLabel = "Reference matrix";
constexpr const char* kQueryLabel = "Query matrix";

// Converts one stored value to the single precision the index holds. False
// for a value that is missing (bigmemory's NA of an integer type), not a
// number, or infinite once stored as a float: values beyond float range are
// refused like infinite ones.
template <typename T>
inline bool to_index_value(T value, float& out) {
  if constexpr (std::is_floating_point<T>::value) {
    out = static_cast<float>(value);
    return std::isfinite(out);
  } else {
    if (std::is_signed<T>::value && value == std::numeric_limits<T>::min()) return false;
    out = static_cast<float>(value);
    return true;
  }
}

// Where the rows of a build or a search come from: the reference rows an
// index is built over, or the query rows a search answers. Reading a row
// touches no R object, so worker threads may read rows concurrently.
class RowSource {
 public:
  explicit RowSource(const char* label) : label_(label) {}
  virtual ~RowSource() = default;
  virtual uint64_t n_rows() const = 0;
  virtual uint64_t n_cols() const = 0;
  // Fills `out` (n_cols() floats) with row `row` as it enters the index;
  // false when a value of the row cannot enter it (see to_index_value()).
  // Throws RowError, with the value, when one is too large for the distances
  // of the metric given to limit_values(), or when the row is too small for
  // them.
  bool fill_row(uint64_t row, float* out) const {
    if (!read_row(row, out)) return false;
    check_row(row, out);
    return true;
  }
  // From now on reads rows as `metric` takes them: refuses values beyond its
  // value_limit(n_cols()) and, with `floor_rows`, rows that are not all zero
  // but whose values all lie below its value_floor() (for a metric that
  // centres rows, also rows whose centred values are not all zero but lie
  // below it); and centres each row by its mean when the metric does. Called
  // on the R thread before any row is read.
  void limit_values(const Metric& metric, bool floor_rows);
  // "Reference matrix" or "Query matrix", for messages.
  const char* label() const { return label_; }
  // Rows that a RowReader reads at once: 1 for a source read row by row.
  virtual uint64_t rows_per_read() const { return 1; }

 protected:
  friend class RowReader;
  // Fills `out` with row `row` as fill_row() does, without the metric's limit.
  virtual bool read_row(uint64_t row, float* out) const = 0;
  // Fills `out` (count rows of n_cols() floats, one after another) with rows
  // first .. first + count - 1 as read_row() does each, and sets `readable[i]`
  // to whether row first + i was read (a value refused leaves the rest of its
  // row unspecified).
  virtual void read_rows(uint64_t first, uint64_t count, float* out, bool* readable) const;
  // Applies the metric's limit and centring (see limit_values()) to row `row`
  // as read into `out`: throws RowError for a row that fill_row() refuses.
  void check_row(uint64_t row, float* out) const;
  // The largest magnitude among the stored values of row `row`, which may be
  // above 0 for a row read as all zeros: a double too small for single
  // precision is read as 0.
  virtual double largest_stored_magnitude(uint64_t row) const = 0;

 private:
  const char* label_;
  const char* metric_ = nullptr;
  double limit_ = std::numeric_limits<double>::infinity();
  double floor_ = 0;
  const char* centring_ = nullptr;  // the metric that centres rows, if any
};

// One thread's reader of the rows of a source, for a pass that reads rows in
// order: it reads as many rows at a time as the source asks for (see
// RowSource::rows_per_read()), which a source stored by column reads column
// by column, and hands them out one by one as RowSource::fill_row() does
// (or reads them one by one when the memory for a block cannot be had).
class RowReader {
 public:
  explicit RowReader(const RowSource& rows);
  // As rows.fill_row(row, out); reads ahead no further than row `end` (the
  // end of the run of rows the pass reads in order).
  bool fill_row(uint64_t row, float* out, uint64_t end);

 private:
  const RowSource& rows_;
  uint64_t n_cols_;
  uint64_t capacity_;  // rows read at once
  uint64_t first_ = 0;  // the rows held: first_ .. first_ + count_ - 1
  uint64_t count_ = 0;
  std::vector<float> values_;
  std::unique_ptr<bool[]> readable_;
};

// The largest magnitude among the `n` values value_at(0), ..., value_at(n - 1).
template <typename ValueAt>
double largest_magnitude(uint64_t n, ValueAt value_at) {
  double largest = 0;
  for (uint64_t i = 0; i < n; ++i) {
    largest = std::fmax(largest, std::fabs(static_cast<double>(value_at(i))));
  }
  return largest;
}

// The failure of a row of `rows` holding a value that to_index_value() refuses.
RowError non_finite_row(const RowSource& rows);

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_ROWS_H
