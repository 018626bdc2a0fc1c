// Declarations shared by every unit of the module: the interrupt poll, the
// routine bodies and the messages used in more than one place.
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

// Prints one progress line with R's Rprintf. Rprintf itself may act on a
// pending interrupt, so it runs in a top-level context and an interrupt taken
// there is rethrown like the poll's, unwinding the caller's frames.
void print_progress_line(const char* format, size_t block, size_t n_blocks, size_t rows);

// True when `address` is a handle made by cpp_annoy_open_index and not yet deleted.
bool is_live_handle(const void* address);

// Routine bodies, called by the registered wrappers.
Rcpp::List cpp_annoy_build_bigmatrix(SEXP x, int metric, std::string path, int n_trees, int seed,
                                     bool use_seed, int n_threads, int block_size, bool verbose);
SEXP cpp_annoy_open_index(int metric, std::string path, int n_ref, int n_dim, bool prefault);
bool cpp_annoy_is_loaded(SEXP index);
bool cpp_annoy_close_index(SEXP index);
Rcpp::List cpp_annoy_handle_search(SEXP index, bool self_search, SEXP xpQuery, SEXP query, int k,
                                   int search_k, SEXP xpIndex, SEXP xpDistance, int block_size,
                                   bool verbose);
Rcpp::List cpp_annoy_build_index(SEXP x, int metric, std::string path, int n_trees, int seed,
                                 int n_threads, int block_size, SEXP progress);
struct RowSearchArguments;
Rcpp::List cpp_annoy_search_rows(SEXP index, const RowSearchArguments& arguments);
bool cpp_annoy_attach_graph(SEXP index, std::string path, std::string fingerprint);
Rcpp::List cpp_annoy_build_graph(SEXP index, SEXP knn, int degree, int n_threads,
                                 std::string path, std::string fingerprint);
Rcpp::List cpp_annoy_search(int metric, std::string path, int n_ref, int n_dim, bool self_search,
                            SEXP xpQuery, SEXP query, int k, int search_k, SEXP xpIndex,
                            SEXP xpDistance, bool prefault, int block_size, bool verbose);

}  // namespace torvinex

#endif  // TORVINEX_TORVINEX_H
