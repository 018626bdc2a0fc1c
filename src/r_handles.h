// Index handles as R sees them: external pointers whose finalizer deletes
// the handle, checked to point at a live handle before any use.
#ifndef TORVINEX_R_HANDLES_H
#define TORVINEX_R_HANDLES_H

#include "annoy/handle.h"
#include "files/index_file.h"
#include "r_errors.h"

#include <string>

namespace torvinex {

// The live handle behind an external pointer passed as `index`, refusing a
// null pointer or anything else, and a loaded handle whose file changed.
AnnoyHandleBase& handle_at(SEXP index);

// load_handle()'s handle behind an external pointer, whose finalizer deletes it.
SEXP open_handle(const Metric& metric, const std::string& path, int n_ref, int n_dim,
                 bool prefault);

// list(fingerprint, checksum) of an identity, NA for a checksum not computed.
Rcpp::List identity_list(const FileIdentity& identity);

// The handle of the index file at `path` when it is the file of a record:
// the fingerprint and checksum found (see identity_list()), read through the
// descriptor the handle then keeps, with the handle as `handle` when they are
// `fingerprint` and `checksum`.
Rcpp::List open_recorded_handle(const Metric& metric, const std::string& path, int n_ref,
                                int n_dim, bool prefault, const std::string& fingerprint,
                                const std::string& checksum);

// The items `rows` (1-based) of the loaded index behind `index`, a row each
// of a numeric matrix: the coordinates the index holds.
Rcpp::NumericMatrix handle_items(SEXP index, const Rcpp::IntegerVector& rows);

// Whether `index` is a live handle that is loaded.
bool handle_is_loaded(SEXP index);

// Unloads the handle behind `index`; true when this call unloaded it, false
// when it was not loaded or `index` is no live handle.
bool close_handle(SEXP index);

}  // namespace torvinex

#endif  // TORVINEX_R_HANDLES_H
