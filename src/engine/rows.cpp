// The checks every row source applies to the rows it hands out.
#include "engine/rows.h"

#include <cstdio>
#include <string>

namespace torvinex {

bool RowSource::fill_row(uint64_t row, float* out) const {
  if (!read_row(row, out)) return false;
  const uint64_t n = n_cols();
  for (uint64_t col = 0; col < n; ++col) {
    if (!(std::fabs(static_cast<double>(out[col])) < limit_)) {
      char text[256];
      std::snprintf(text, sizeof(text),
                    "%s contains %g, too large for %s distances in %llu dimensions (values must "
                    "stay below %.3g in magnitude)",
                    label_, static_cast<double>(out[col]), metric_,
                    static_cast<unsigned long long>(n), limit_);
      throw RowError(text);
    }
  }
  return true;
}

void RowSource::limit_values(const Metric& metric) {
  // Messages name the library's metric, whose distances the bound keeps finite.
  metric_ = Metric::from_code(metric.library_kind()).name();
  limit_ = metric.value_limit(n_cols());
}

RowError non_finite_row(const RowSource& rows) {
  return RowError(std::string(rows.label()) + " contains non-finite values");
}

}  // namespace torvinex
