// Loading index files into handles, and the set of live handles.
#include "annoy/handle.h"

#include "annoy/variant.h"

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

// The library's text for a failure it reads from errno: "what: strerror (errno)".
[[noreturn]] void stop_as_library(const char* what) {
  const int error = errno;
  throw LibraryFailure(format_text("%s: %s (%d)", what, std::strerror(error), error));
}

// Opens the index file at `path` as the library's load() would, with its
// texts: that the path opens, and that the file is not empty and a whole
// number of nodes of `node_size` bytes. A path that is no regular file is
// refused here, before the library would wait on it (a FIFO) or map it (a
// directory).
IndexFile open_as_library(const std::string& path, size_t node_size) {
  const time_t opened_at = std::time(nullptr);
  OpenedFile opened = open_regular_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  switch (opened.result) {
    case OpenResult::kCannotOpen:
      errno = opened.error;
      stop_as_library("Unable to open");
    case OpenResult::kCannotStat:
      errno = opened.error;
      stop_as_library("Unable to get size");
    default:
      check_index_file_type(path, opened.result);
  }
  IndexFile file(path, opened_at, std::move(opened.file), opened.status);
  check_loadable_size(file, node_size);
  return file;
}

}  // namespace

size_t node_size(const Metric& metric, int n_dim) {
  if (n_dim < 1) fail("`n_dim` must be at least 1");
  return node_layout(metric.library_kind(), n_dim).node_size;
}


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
  if (!is_loaded()) fail(kHandleNotLoaded);
  graph_.reset();
  graph_.reset(
      new InMemoryGraph(path, static_cast<uint64_t>(n_ref_), parse_fingerprint(fingerprint)));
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
      fail("The index file at `path` is loaded by an open index handle; close the handle "
           "first, or write the index elsewhere");
    }
  }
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

}  // namespace torvinex
