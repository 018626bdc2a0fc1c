// External pointers to index handles, and the routines' uses of them.
#include "r_handles.h"

#include "annoy/index_algorithms.h"

namespace torvinex {
namespace {

// The handle behind `index`, or nullptr when `index` is not an external
// pointer to a live handle.
AnnoyHandleBase* handle_or_null(SEXP index) {
  if (TYPEOF(index) != EXTPTRSXP) return nullptr;
  void* address = R_ExternalPtrAddr(index);
  if (address == nullptr || !is_live_handle(address)) return nullptr;
  return static_cast<AnnoyHandleBase*>(address);
}

// The external pointer's constructor allocates in R and may throw, so `handle` stays the owner
// until it returns; releasing it earlier would leak the handle when that allocation fails.
SEXP as_external_pointer(std::unique_ptr<AnnoyHandleBase> handle) {
  Rcpp::XPtr<AnnoyHandleBase> pointer(handle.get(), true);
  handle.release();  // the external pointer's finalizer owns it now
  return pointer;
}

}  // namespace

AnnoyHandleBase& handle_at(SEXP index) {
  // Rcpp refuses anything but an external pointer.
  const Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  void* address = R_ExternalPtrAddr(index);
  if (address == nullptr) Rcpp::stop("Null Annoy handle pointer for `%s`", "index");
  if (!is_live_handle(address)) Rcpp::stop("`index` is not an Annoy index handle");
  AnnoyHandleBase& handle = *static_cast<AnnoyHandleBase*>(address);
  // A handle that is not loaded skips the file check and is still returned, so a caller that needs
  // the items must test is_loaded() itself, as handle_items() does.
  if (handle.is_loaded()) handle.file().check_unchanged();
  return handle;
}

Rcpp::List identity_list(const FileIdentity& identity) {
  return Rcpp::List::create(
      Rcpp::Named("fingerprint") = identity.fingerprint,
      Rcpp::Named("checksum") = identity.checksum.empty()
                                    ? Rcpp::CharacterVector::create(NA_STRING)
                                    : Rcpp::CharacterVector::create(identity.checksum));
}


SEXP open_handle(const Metric& metric, const std::string& path, int n_ref, int n_dim,
                 bool prefault) {
  return as_external_pointer(load_handle(metric, path, n_ref, n_dim, prefault));
}

Rcpp::List open_recorded_handle(const Metric& metric, const std::string& path, int n_ref,
                                int n_dim, bool prefault, const std::string& fingerprint,
                                const std::string& checksum) {
  const size_t bytes = node_size(metric, n_dim);
  IndexFile file(path);
  const FileIdentity found = file.identity(metric.code(), n_dim, n_ref, fingerprint, false);
  Rcpp::List opened = identity_list(found);
  // On a mismatch the list goes back without `handle`, and its two values show what was found
  // instead. On a match, moving `file` into the loader makes the index come from the very file
  // just identified, even if `path` was replaced meanwhile; the size check must come before that
  // move.
  if (found.fingerprint == fingerprint && found.checksum == checksum) {
    check_loadable_size(file, bytes);
    opened["handle"] = as_external_pointer(load_handle(metric, std::move(file), n_ref, n_dim,
                                                       prefault));
  }
  return opened;
}

bool handle_is_loaded(SEXP index) {
  const AnnoyHandleBase* handle = handle_or_null(index);
  return handle != nullptr && handle->is_loaded();
}

bool close_handle(SEXP index) {
  AnnoyHandleBase* handle = handle_or_null(index);
  if (handle == nullptr) return false;
  // Read before close(), which unloads the handle. The handle object lives on until its finalizer
  // runs, so a second call finds it unloaded and returns false.
  const bool was_loaded = handle->is_loaded();
  handle->close();
  return was_loaded;
}

Rcpp::NumericMatrix handle_items(SEXP index, const Rcpp::IntegerVector& rows) {
  const AnnoyHandleBase& handle = handle_at(index);
  if (!handle.is_loaded()) fail(kHandleNotLoaded);
  // Every row number is checked before the matrix is allocated: with 10 items, 1 and 10 pass,
  // while 0, 11 and NA stop the call. An empty `rows` gives a matrix of no rows.
  for (const int row : rows) {
    if (row == NA_INTEGER || row < 1 || row > handle.n_ref()) {
      fail("Item rows must lie within the index's %d items", handle.n_ref());
    }
  }
  Rcpp::NumericMatrix items(rows.size(), handle.n_dim());
  read_index_items(handle, rows.begin(), static_cast<int>(rows.size()), items.begin());
  return items;
}

}  // namespace torvinex
