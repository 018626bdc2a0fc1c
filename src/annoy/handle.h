// Verified loading of index files and the handles that keep an index loaded
// between searches.
#ifndef TORVINEX_ANNOY_HANDLE_H
#define TORVINEX_ANNOY_HANDLE_H

#include "annoy/library_error.h"
#include "annoy/variant.h"
#include "engine/failure.h"
#include "engine/metric.h"
#include "files/graph_file.h"
#include "files/index_file.h"

#include <cstdlib>
#include <memory>

namespace torvinex {

constexpr const char* kHandleNotLoaded = "The Annoy index handle is not loaded";
constexpr const char* kItemCountMismatch =
    "Loaded Annoy index item count does not match recorded metadata";

// Refuses, with the library's texts, an index file that is empty or not a
// whole number of nodes of `node_size` bytes long, as the library's load()
// would.
void check_loadable_size(const IndexFile& file, size_t node_size);

// Loads the opened index file `file`, found a whole number of nodes long,
// into a fresh index of `metric`, once a trial mapping shows that it can be
// mapped. The library's load() and its item count come first, so that a
// count other than `expected_items` fails with the library's text; the
// structural check through the file's descriptor follows, before anything
// searches the index.
template <typename Index>
void load_index_file(Index& index, const Metric& metric, const IndexFile& file,
                     int expected_items, bool prefault) {
  file.check_mappable();
  char* error = nullptr;
  if (!index.load(file.path().c_str(), prefault, &error)) {
    fail_with_library_error("Failed to load Annoy index", error);
  }
  std::free(error);
  if (index.get_n_items() != expected_items) fail(kItemCountMismatch);
  const int library_metric = metric.library_kind();
  file.check_structure(library_metric, index.get_f(), node_layout(library_metric, index.get_f()),
                       expected_items);
}

// What R's external pointer to a handle points at, whatever its metric: a
// loaded index and its search graph, not the algorithms that run on them
// (see index_algorithms.h).
// Constructing one enters its address in the set of live handles and
// destroying it removes it, so a foreign pointer is never taken for a handle.
// A handle keeps the index file open and the version it loaded, so that a
// file written in place afterwards (its size or times changed) is refused
// rather than searched through a mapping whose pages no longer hold the index.
class AnnoyHandleBase {
 public:
  // Keeps `file` open; the derived handle loads it.
  AnnoyHandleBase(IndexFile file, const Metric& metric, int n_ref, int n_dim);
  virtual ~AnnoyHandleBase();
  AnnoyHandleBase(const AnnoyHandleBase&) = delete;
  AnnoyHandleBase& operator=(const AnnoyHandleBase&) = delete;

  const Metric& metric() const { return metric_; }
  int n_ref() const { return n_ref_; }
  int n_dim() const { return n_dim_; }
  const IndexFile& file() const { return file_; }

  virtual bool is_loaded() const = 0;
  virtual void close() = 0;

  // Reads the search graph file at `path`, checked to belong to the index
  // file of `fingerprint`, for the searches that use it.
  void attach_graph(const std::string& path, const std::string& fingerprint);
  const InMemoryGraph* graph() const { return graph_.get(); }

 protected:
  // Closes the file kept open since the handle was made, once unloaded.
  void close_file() { file_.close(); }
  void release_graph() { graph_.reset(); }

 private:
  IndexFile file_;
  Metric metric_;
  int n_ref_;
  int n_dim_;
  std::unique_ptr<InMemoryGraph> graph_;
};

template <typename Index>
class LoadedAnnoyHandle : public AnnoyHandleBase {
 public:
  LoadedAnnoyHandle(IndexFile opened, const Metric& metric, int n_ref, int n_dim, bool prefault)
      : AnnoyHandleBase(std::move(opened), metric, n_ref, n_dim), annoy_index(n_dim),
        loaded(false) {
    load_index_file(annoy_index, metric, file(), n_ref, prefault);
    loaded = true;
    file().check_still_at_path();
  }
  ~LoadedAnnoyHandle() override { close(); }

  bool is_loaded() const override { return loaded; }

  void close() override {
    if (!loaded) return;
    release_graph();
    annoy_index.unload();
    loaded = false;
    close_file();
  }

  // The loaded index, with its nodes and its metric's distances.
  const Index& index() const {
    if (!loaded) fail(kHandleNotLoaded);
    return annoy_index;
  }

 private:
  Index annoy_index;
  bool loaded;
};

// True when `address` is a live handle: made and not yet deleted.
bool is_live_handle(const void* address);

// A handle of `metric` with the opened index file `file` loaded, checked to
// hold n_ref items of n_dim coordinates.
std::unique_ptr<AnnoyHandleBase> load_handle(const Metric& metric, IndexFile file, int n_ref,
                                             int n_dim, bool prefault);
// load_handle() of the file at `path`, opened as the library opens it: a
// path that does not open, an empty file and one that is not a whole number
// of nodes long fail with the library's texts.
std::unique_ptr<AnnoyHandleBase> load_handle(const Metric& metric, const std::string& path,
                                             int n_ref, int n_dim, bool prefault);

// The bytes of a node of an index of `metric` and `n_dim`, refusing a
// dimension that must never reach the library.
size_t node_size(const Metric& metric, int n_dim);

// Refuses to write an index at `path` while a loaded handle of this process
// has the file there mapped: writing it in place would pull the pages from
// under the handle.
void check_not_loaded_by_handle(const std::string& path);

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_HANDLE_H
