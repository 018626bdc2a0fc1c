#include "variant.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <cstring>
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

// The library's text for a failure it reads from errno: "what: strerror (errno)".
[[noreturn]] void stop_as_library(const char* what) {
  const int error = errno;
  Rcpp::stop("%s: %s (%d)", what, std::strerror(error), error);
}

// Opens the index file at `path` as the library's load() would, with its
// texts: that the path opens, and that the file is not empty and a whole
// number of nodes of `node_size` bytes. A path that is no regular file is
// refused here, before the library would wait on it (a FIFO) or map it (a
// directory).
IndexFile open_as_library(const std::string& path, size_t node_size) {
  const time_t opened_at = std::time(nullptr);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!descriptor.is_open()) stop_as_library("Unable to open");
  struct stat status;
  if (::fstat(descriptor.get(), &status) != 0) stop_as_library("Unable to get size");
  if (S_ISDIR(status.st_mode)) Rcpp::stop("the index file %s is a directory", path);
  if (!S_ISREG(status.st_mode)) Rcpp::stop("the index file %s is not a regular file", path);
  IndexFile file(path, opened_at, std::move(descriptor), status);
  check_loadable_size(file, node_size);
  return file;
}

// The bytes of a node of an index of `metric` and `n_dim`, refusing a
// dimension that must never reach the library.
size_t node_size(const Metric& metric, int n_dim) {
  if (n_dim < 1) Rcpp::stop("`n_dim` must be at least 1");
  return node_layout(metric.library_kind(), n_dim).node_size;
}

}  // namespace

void check_loadable_size(const IndexFile& file, size_t node_size) {
  const uint64_t size = static_cast<uint64_t>(file.version().size);
  if (size == 0) stop_as_library("Size of file is zero");
  if (size % node_size != 0) {
    stop_as_library("Index size is not a multiple of vector size. Ensure you are opening using "
                    "the same metric you used to create the index.");
  }
}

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

AnnoyHandleBase& handle_at(SEXP index) {
  // Rcpp refuses anything but an external pointer.
  const Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  void* address = R_ExternalPtrAddr(index);
  if (address == nullptr) Rcpp::stop("Null Annoy handle pointer for `%s`", "index");
  if (!is_live_handle(address)) Rcpp::stop("`index` is not an Annoy index handle");
  AnnoyHandleBase& handle = *static_cast<AnnoyHandleBase*>(address);
  if (handle.is_loaded()) handle.file().check_unchanged();
  return handle;
}

std::unique_ptr<AnnoyHandleBase> load_handle(const Metric& metric, IndexFile file, int n_ref,
                                             int n_dim, bool prefault) {
  return selected_variant().open(metric, std::move(file), n_ref, n_dim, prefault);
}

std::unique_ptr<AnnoyHandleBase> load_handle(const Metric& metric, const std::string& path,
                                             int n_ref, int n_dim, bool prefault) {
  IndexFile file = open_as_library(path, node_size(metric, n_dim));
  return load_handle(metric, std::move(file), n_ref, n_dim, prefault);
}

SEXP as_external_pointer(std::unique_ptr<AnnoyHandleBase> handle) {
  Rcpp::XPtr<AnnoyHandleBase> pointer(handle.get(), true);
  handle.release();  // the external pointer's finalizer owns it now
  return pointer;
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
  const bool was_loaded = handle->is_loaded();
  handle->close();
  return was_loaded;
}

}  // namespace torvinex
