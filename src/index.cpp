#include "variant.h"

#include <unordered_set>

namespace torvinex {
namespace {

std::unordered_set<const void*>& live_handles() {
  static std::unordered_set<const void*> addresses;
  return addresses;
}

// The handle behind `index`, or nullptr when `index` is not an external
// pointer to a live handle.
AnnoyHandleBase* handle_or_null(SEXP index) {
  if (TYPEOF(index) != EXTPTRSXP) return nullptr;
  void* address = R_ExternalPtrAddr(index);
  if (address == nullptr || !is_live_handle(address)) return nullptr;
  return static_cast<AnnoyHandleBase*>(address);
}

}  // namespace

AnnoyHandleBase::AnnoyHandleBase() { live_handles().insert(this); }
AnnoyHandleBase::~AnnoyHandleBase() { live_handles().erase(this); }

bool is_live_handle(const void* address) { return live_handles().count(address) != 0; }

void check_recorded_dimension(int n_dim) {
  if (n_dim < 1) Rcpp::stop("`n_dim` must be at least 1");
}

SEXP cpp_annoy_open_index(int metric, std::string path, int n_ref, int n_dim, bool prefault) {
  std::unique_ptr<AnnoyHandleBase> handle =
      selected_variant().open(metric, path, n_ref, n_dim, prefault);
  Rcpp::XPtr<AnnoyHandleBase> pointer(handle.get(), true);
  handle.release();  // the external pointer's finalizer owns it now
  return pointer;
}

bool cpp_annoy_is_loaded(SEXP index) {
  AnnoyHandleBase* handle = handle_or_null(index);
  return handle != nullptr && handle->is_loaded();
}

bool cpp_annoy_close_index(SEXP index) {
  AnnoyHandleBase* handle = handle_or_null(index);
  if (handle == nullptr) return false;
  const bool was_loaded = handle->is_loaded();
  handle->close();
  return was_loaded;
}

Rcpp::List cpp_annoy_handle_search(SEXP index, bool self_search, SEXP xpQuery, SEXP query, int k,
                                   int search_k, SEXP xpIndex, SEXP xpDistance, int block_size,
                                   bool verbose) {
  // Holding the pointer keeps it protected, so its finalizer cannot run meanwhile.
  Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  void* address = R_ExternalPtrAddr(pointer);
  if (address == nullptr) Rcpp::stop("Null Annoy handle pointer for `%s`", "index");
  if (!is_live_handle(address)) Rcpp::stop("`index` is not an Annoy index handle");
  return pointer->search(self_search, xpQuery, query, k, search_k, xpIndex, xpDistance,
                         block_size, verbose);
}

Rcpp::List cpp_annoy_search(int metric, std::string path, int n_ref, int n_dim, bool self_search,
                            SEXP xpQuery, SEXP query, int k, int search_k, SEXP xpIndex,
                            SEXP xpDistance, bool prefault, int block_size, bool verbose) {
  const SearchRequest request{self_search, xpQuery,    query,      k,      search_k,
                              xpIndex,     xpDistance, block_size, verbose};
  return selected_variant().search(metric, path, n_ref, n_dim, prefault, request);
}

}  // namespace torvinex
