// Declarations shared by every unit of the module: the interrupt poll, the
// test for live handles and the messages used in more than one place.
#ifndef TORVINEX_TORVINEX_H
#define TORVINEX_TORVINEX_H

#include "interrupt.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <string>

// The index library prints its diagnostics through this sink (see Makevars);
// it must be declared before the library's header is read. The sink drops
// them: with the library's verbose mode off, every line it prints is the text
// of a failure that it also returns, and that text becomes the R error; and
// the multi-threaded build may print from threads that must not call R.
void rcpp_annoy_printer(const char* format, ...);

namespace torvinex {

constexpr const char* kUnsupportedMetric = "Unsupported metric code";
constexpr const char* kNullBigMatrix = "Null big.matrix pointer for `%s`";
constexpr const char* kFewerNeighbours = "Annoy returned fewer than `k` neighbours";
constexpr const char* kBlockSizeTooSmall = "`block_size` must be at least 1";

// True when `address` is a handle made by open_handle() and not yet deleted.
bool is_live_handle(const void* address);

}  // namespace torvinex

#endif  // TORVINEX_TORVINEX_H
