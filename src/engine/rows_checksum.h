// Checksums of rows as a build reads them, which tell the data a build was
// planned for from data that changed since.
#ifndef TORVINEX_ENGINE_ROWS_CHECKSUM_H
#define TORVINEX_ENGINE_ROWS_CHECKSUM_H

#include "engine/rows.h"

#include <cstdint>
#include <string>

namespace torvinex {

// The XXH3 64-bit hash, as 16 hex digits, of rows first_row ..
// first_row + n_rows - 1 of `rows` as the index would hold them (single
// precision), seeded with `previous` (16 hex digits, or empty for 0) so that
// the checksums of consecutive pieces chain into one. A row holding a value
// the index refuses hashes as a row of NaNs.
std::string rows_checksum(const RowSource& rows, uint64_t first_row, uint64_t n_rows,
                          const std::string& previous);

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_ROWS_CHECKSUM_H
