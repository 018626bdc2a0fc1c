#include "search_call.h"
#include "variant.h"

#include <unordered_set>

namespace torvinex {
namespace {

std::unordered_set<const AnnoyHandleBase*>& live_handles() {
  static std::unordered_set<const AnnoyHandleBase*> handles;
  return handles;
}

// The handle behind `index`, or nullptr when `index` is not an external
// pointer to a live handle.
AnnoyHandleBase* handle_or_null(SEXP index) {
  if (TYPEOF(index) != EXTPTRSXP) return nullptr;
  void* address = R_ExternalPtrAddr(index);
  if (address == nullptr || !is_live_handle(address)) return nullptr;
  return static_cast<AnnoyHandleBase*>(address);
}

// The handle of the index file `file`, read as an index of `metric` with
// `n_ref` items of `n_dim` coordinates, owned by an R external pointer.
SEXP open_handle(int metric, IndexFile file, int n_ref, int n_dim, bool prefault) {
  std::unique_ptr<AnnoyHandleBase> handle =
      selected_variant().open(metric, std::move(file), n_ref, n_dim, prefault);
  Rcpp::XPtr<AnnoyHandleBase> pointer(handle.get(), true);
  handle.release();  // the external pointer's finalizer owns it now
  return pointer;
}

}  // namespace

AnnoyHandleBase::AnnoyHandleBase(IndexFile file, const Metric& metric, int n_ref, int n_dim)
    : file_(std::move(file)), metric_(metric), n_ref_(n_ref), n_dim_(n_dim) {
  live_handles().insert(this);
}
AnnoyHandleBase::~AnnoyHandleBase() { live_handles().erase(this); }

void AnnoyHandleBase::attach_graph(const std::string& path, const std::string& fingerprint) {
  if (!is_loaded()) Rcpp::stop("The Annoy index handle is not loaded");
  graph_.reset();
  graph_.reset(new MappedGraph(path, static_cast<uint64_t>(n_ref_), parse_fingerprint(fingerprint)));
}

bool is_live_handle(const void* address) {
  return live_handles().count(static_cast<const AnnoyHandleBase*>(address)) != 0;
}

void check_not_loaded_by_handle(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return;
  const FileVersion target = FileVersion::of(status);
  for (const AnnoyHandleBase* handle : live_handles()) {
    if (handle->is_loaded() && handle->file().version().same_file(target)) {
      Rcpp::stop("The index file at `path` is loaded by an open index handle; close the handle "
                 "first, or write the index elsewhere");
    }
  }
}

void check_recorded_dimension(int n_dim) {
  if (n_dim < 1) Rcpp::stop("`n_dim` must be at least 1");
}

AnnoyHandleBase& handle_at(SEXP index) {
  if (TYPEOF(index) != EXTPTRSXP) Rcpp::stop("`index` is not an Annoy index handle");
  void* address = R_ExternalPtrAddr(index);
  if (address == nullptr) Rcpp::stop("Null Annoy handle pointer for `%s`", "index");
  if (!is_live_handle(address)) Rcpp::stop("`index` is not an Annoy index handle");
  AnnoyHandleBase& handle = *static_cast<AnnoyHandleBase*>(address);
  if (handle.is_loaded()) handle.file().check_unchanged();
  return handle;
}

SEXP cpp_annoy_open_index(int metric, std::string path, int n_ref, int n_dim, bool prefault) {
  // The routine takes the library's own metrics alone, and refuses any other
  // code before it opens the file.
  const Metric given = Metric::from_code(metric);
  if (given.kind() != given.library_kind()) Rcpp::stop(kUnsupportedMetric);
  return open_handle(metric, IndexFile(path), n_ref, n_dim, prefault);
}

Rcpp::List cpp_annoy_open_recorded(int metric, std::string path, int n_ref, int n_dim,
                                   bool prefault, std::string fingerprint,
                                   std::string checksum) {
  IndexFile file(path);
  const FileIdentity found = file.identity(metric, n_dim, n_ref, fingerprint, false);
  Rcpp::List opened = identity_list(found);
  if (found.fingerprint == fingerprint && found.checksum == checksum) {
    opened["handle"] = open_handle(metric, std::move(file), n_ref, n_dim, prefault);
  }
  return opened;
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
  AnnoyHandleBase& handle = handle_at(pointer);
  if (!handle.is_loaded()) Rcpp::stop("The Annoy index handle is not loaded");
  const PreparedSearch search =
      PreparedSearch::for_routine(handle.n_ref(), handle.n_dim(), self_search, xpQuery, query, k,
                                  search_k, xpIndex, xpDistance, block_size, verbose);
  handle.search(search.job());
  return search.result();
}

Rcpp::List cpp_annoy_search_rows(SEXP index, const RowSearchArguments& arguments) {
  Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  AnnoyHandleBase& handle = handle_at(pointer);
  if (!handle.is_loaded()) Rcpp::stop("The Annoy index handle is not loaded");
  const PreparedSearch search = PreparedSearch::for_rows(arguments, handle.n_ref(), handle.n_dim());
  handle.search(search.job());
  return search.result();
}

bool cpp_annoy_attach_graph(SEXP index, std::string path, std::string fingerprint) {
  Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  handle_at(pointer).attach_graph(path, fingerprint);
  return true;
}

Rcpp::List cpp_annoy_build_graph(SEXP index, SEXP knn, int degree, int n_threads,
                                 std::string path, std::string fingerprint) {
  Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  const AnnoyHandleBase& handle = handle_at(pointer);
  return handle.build_graph(GraphBuildRequest{knn, degree, n_threads, path, fingerprint});
}

Rcpp::List cpp_annoy_search(int metric, std::string path, int n_ref, int n_dim, bool self_search,
                            SEXP xpQuery, SEXP query, int k, int search_k, SEXP xpIndex,
                            SEXP xpDistance, bool prefault, int block_size, bool verbose) {
  const auto check_request = [&] { check_search_request(k, block_size, self_search); };
  return selected_variant().search(metric, path, n_ref, n_dim, prefault, check_request, [&] {
    return PreparedSearch::for_routine(n_ref, n_dim, self_search, xpQuery, query, k, search_k,
                                       xpIndex, xpDistance, block_size, verbose);
  });
}

}  // namespace torvinex
