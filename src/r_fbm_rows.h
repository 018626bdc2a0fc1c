// Rows of a bigstatsr FBM that no big.matrix type can stand for: unsigned
// 16-bit values, which bigmemory lacks, and the bytes of an FBM.code256,
// which stand for the values of its code table. They are read in place
// through a read-only mapping of the FBM's backing file, which holds the
// values column by column with no header.
#ifndef TORVINEX_R_FBM_ROWS_H
#define TORVINEX_R_FBM_ROWS_H

#include "engine/rows.h"
#include "r_errors.h"

#include <memory>

namespace torvinex {

// The rows of the FBM that `description` describes: a list of `path` (the
// backing file), `nrow`, `ncol`, `type` ("unsigned short" or "unsigned char")
// and `code` (NULL, or the 256 values the bytes stand for). `argument` names
// the FBM in messages.
std::unique_ptr<RowSource> make_fbm_rows(SEXP description, const char* label,
                                             const char* argument);

}  // namespace torvinex

#endif  // TORVINEX_R_FBM_ROWS_H
