// Checksums of rows as a build reads them: the values converted to single
// precision, row after row, hashed a few thousand rows at a time.
#include "engine/rows_checksum.h"

#include "engine/failure.h"
#include "engine/interrupt.h"

#include <xxhash.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace torvinex {
namespace {

// Rows converted before each update of the hash: at most this many, and at
// most this many bytes of them (the hash of the rows does not depend on how
// they are cut into updates).
constexpr uint64_t kChecksumRows = 4096;
constexpr uint64_t kChecksumBytes = 4 << 20;

struct HashStateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

uint64_t parse_seed(const std::string& previous) {
  if (previous.empty()) return 0;
  uint64_t seed = 0;
  if (previous.size() != 16 || std::sscanf(previous.c_str(), "%16" SCNx64, &seed) != 1) {
    fail("a row checksum must be 16 hex digits (it is \"%s\")", previous);
  }
  return seed;
}

}  // namespace

std::string rows_checksum(const RowSource& rows, uint64_t first_row, uint64_t n_rows,
                          const std::string& previous) {
  if (first_row > rows.n_rows() || n_rows > rows.n_rows() - first_row) {
    fail("rows %llu-%llu lie outside the %llu rows",
         static_cast<unsigned long long>(first_row) + 1,
         static_cast<unsigned long long>(first_row + n_rows),
         static_cast<unsigned long long>(rows.n_rows()));
  }
  std::unique_ptr<XXH3_state_t, HashStateDeleter> state(XXH3_createState());
  if (!state || XXH3_64bits_reset_withSeed(state.get(), parse_seed(previous)) == XXH_ERROR) {
    fail("cannot start a checksum of the rows");
  }
  const uint64_t n_cols = rows.n_cols();
  const uint64_t piece_rows =
      std::max<uint64_t>(1, std::min(kChecksumRows, kChecksumBytes / (n_cols * sizeof(float))));
  std::vector<float> values(static_cast<size_t>(piece_rows * n_cols));
  RowReader reader(rows);
  for (uint64_t done = 0; done < n_rows;) {
    const uint64_t count = std::min(piece_rows, n_rows - done);
    for (uint64_t i = 0; i < count; ++i) {
      float* row = values.data() + i * n_cols;
      if (!reader.fill_row(first_row + done + i, row, first_row + n_rows)) {
        std::fill(row, row + n_cols, std::numeric_limits<float>::quiet_NaN());
      }
    }
    if (XXH3_64bits_update(state.get(), values.data(), count * n_cols * sizeof(float)) ==
        XXH_ERROR) {
      fail("cannot compute a checksum of the rows");
    }
    done += count;
    poll_user_interrupt();
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64,
                static_cast<uint64_t>(XXH3_64bits_digest(state.get())));
  return text;
}

}  // namespace torvinex
