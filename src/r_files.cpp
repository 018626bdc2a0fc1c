// The file layer's results handed to R.
#include "r_files.h"

#include "annoy/variant.h"
#include "files/durable_writes.h"
#include "files/file_lock.h"
#include "files/index_file.h"
#include "r_handles.h"

#include <memory>

namespace torvinex {
namespace {

constexpr const char* kLockTag = "torvinex_file_lock";

}  // namespace

SEXP cpp_lock_file(std::string path, bool exclusive) {
  // A lock this process dropped without releasing it (its R object is
  // garbage, its descriptor still open) would keep this process waiting for
  // itself forever: before the wait, a collection of garbage closes such
  // descriptors.
  std::unique_ptr<FileDescriptor> held = lock_file(path, exclusive, [] { R_gc(); });
  if (!held) return R_NilValue;
  Rcpp::XPtr<FileDescriptor> lock(held.get(), true, Rf_install(kLockTag), R_NilValue);
  held.release();  // the external pointer's finalizer owns it now
  return lock;
}

bool cpp_unlock_file(SEXP lock, std::string path, bool remove) {
  if (Rf_isNull(lock)) return false;
  if (TYPEOF(lock) != EXTPTRSXP || R_ExternalPtrTag(lock) != Rf_install(kLockTag)) {
    Rcpp::stop("`lock` is not a file lock");
  }
  Rcpp::XPtr<FileDescriptor> pointer(lock);
  if (pointer.get() == nullptr) return false;
  if (remove) remove_lock_file(path, *pointer);
  pointer.release();
  return true;
}

Rcpp::RawVector cpp_read_record_file(std::string path, double max_bytes) {
  const std::vector<unsigned char> bytes = read_record_file(path, max_bytes);
  return Rcpp::RawVector(bytes.begin(), bytes.end());
}

std::string index_fingerprint(const std::string& path, int metric, int n_dim, int n_ref) {
  return IndexFile(path).fingerprint(metric, n_dim, n_ref);
}

std::string cpp_file_checksum(std::string path, bool again) {
  return IndexFile(path).checksum(again);
}

Rcpp::List cpp_index_identity(std::string path, int metric, int n_ref, int n_dim,
                              std::string fingerprint, bool again) {
  return identity_list(IndexFile(path).identity(metric, n_dim, n_ref, fingerprint, again));
}

Rcpp::List cpp_inspect_index_file(std::string path, int metric, int n_dim) {
  const IndexFile file(path);
  const IndexFileSummary summary = file.structure(metric, n_dim, node_layout(metric, n_dim));
  return Rcpp::List::create(Rcpp::Named("n_items") = summary.n_items,
                            Rcpp::Named("n_trees") = summary.n_trees,
                            Rcpp::Named("fingerprint") =
                                file.fingerprint(metric, n_dim, summary.n_items),
                            Rcpp::Named("checksum") = file.checksum(false));
}

}  // namespace torvinex
