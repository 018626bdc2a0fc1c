// Declarations shared by every unit of the module: block iteration, the
// interrupt poll, the routine bodies and the messages used in more than one
// place.
#ifndef TORVINEX_TORVINEX_H
#define TORVINEX_TORVINEX_H

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <string>

// The index library prints its diagnostics through this sink (see Makevars);
// it must be declared before the library's header is read.
void rcpp_annoy_printer(const char* format, ...);

namespace torvinex {

constexpr const char* kUnsupportedMetric = "Unsupported metric code";
constexpr const char* kNullBigMatrix = "Null big.matrix pointer for `%s`";
constexpr const char* kFewerNeighbours = "Annoy returned fewer than `k` neighbours";
constexpr const char* kBlockSizeTooSmall = "`block_size` must be at least 1";

// Returns normally unless the user has asked R to interrupt, in which case it
// throws Rcpp's interrupt exception so that the routine unwinds and R sees an
// interrupt.
void poll_user_interrupt();

// Prints one progress line with R's Rprintf. Rprintf itself may act on a
// pending interrupt, so it runs in a top-level context and an interrupt taken
// there is rethrown like the poll's, unwinding the caller's frames.
void print_progress_line(const char* format, size_t block, size_t n_blocks, size_t rows);

// True when `address` is a handle made by cpp_annoy_open_index and not yet deleted.
bool is_live_handle(const void* address);

// Runs `process_row(i)` for rows 0 .. n_rows - 1 in blocks of `block_size`;
// after each block prints one progress line (when `verbose`) and polls for an
// interrupt. `progress_format` takes the block number, the block count and the
// rows in the block. `block_size` must be at least 1.
template <typename RowFunction>
void for_each_row_in_blocks(uint64_t n_rows, int block_size, bool verbose,
                            const char* progress_format, RowFunction&& process_row) {
  const uint64_t rows_per_block = static_cast<uint64_t>(static_cast<int64_t>(block_size));
  const uint64_t n_blocks = (n_rows + rows_per_block - 1) / rows_per_block;
  for (uint64_t block = 0; block < n_blocks; ++block) {
    const uint64_t start = block * rows_per_block;
    const uint64_t end = std::min(start + rows_per_block, n_rows);
    for (uint64_t row = start; row < end; ++row) process_row(row);
    if (verbose) {
      print_progress_line(progress_format, static_cast<size_t>(block + 1),
                          static_cast<size_t>(n_blocks), static_cast<size_t>(end - start));
    }
    poll_user_interrupt();
  }
}

// Routine bodies, called by the registered wrappers.
Rcpp::List cpp_annoy_build_bigmatrix(SEXP x, int metric, std::string path, int n_trees, int seed,
                                     bool use_seed, int n_threads, int block_size, bool verbose);
SEXP cpp_annoy_open_index(int metric, std::string path, int n_ref, int n_dim, bool prefault);
bool cpp_annoy_is_loaded(SEXP index);
bool cpp_annoy_close_index(SEXP index);
Rcpp::List cpp_annoy_handle_search(SEXP index, bool self_search, SEXP xpQuery, SEXP query, int k,
                                   int search_k, SEXP xpIndex, SEXP xpDistance, int block_size,
                                   bool verbose);
Rcpp::List cpp_annoy_search(int metric, std::string path, int n_ref, int n_dim, bool self_search,
                            SEXP xpQuery, SEXP query, int k, int search_k, SEXP xpIndex,
                            SEXP xpDistance, bool prefault, int block_size, bool verbose);

}  // namespace torvinex

#endif  // TORVINEX_TORVINEX_H
