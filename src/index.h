// Verified loading of index files and the handles that keep an index loaded
// between searches.
#ifndef TORVINEX_INDEX_H
#define TORVINEX_INDEX_H

#include "graph_file.h"
#include "index_file.h"
#include "metric.h"
#include "refine.h"
#include "search.h"
#include "search_graph.h"

#include <cstdlib>
#include <memory>

namespace torvinex {

constexpr const char* kItemCountMismatch =
    "Loaded Annoy index item count does not match recorded metadata";

// Refuses, with the library's texts, an index file that is empty or not a
// whole number of nodes of `node_size` bytes long, as the library's load()
// would.
void check_loadable_size(const IndexFile& file, size_t node_size);

// Loads the opened index file `file`, found a whole number of nodes long,
// into a fresh index of `metric`. The library's load() and its item count
// come first, so that a count other than `expected_items` fails with the
// library's text; the structural check through the file's descriptor
// follows, before anything searches the index.
template <typename Index>
void load_index_file(Index& index, const Metric& metric, const IndexFile& file,
                     int expected_items, bool prefault) {
  char* error = nullptr;
  if (!index.load(file.path().c_str(), prefault, &error)) {
    stop_with_annoy_error("Failed to load Annoy index", error);
  }
  std::free(error);
  if (index.get_n_items() != expected_items) Rcpp::stop(kItemCountMismatch);
  file.check_structure(metric.library_kind(), index.get_f(), expected_items);
}

// What R's external pointer to a handle points at, whatever its metric.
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
  const MappedGraph* graph() const { return graph_.get(); }
  // Builds the index's search graph from a k-NN graph of its items.
  virtual Rcpp::List build_graph(GraphBuildRequest request) const = 0;
  // Runs a prepared search against the loaded index.
  virtual void search(const SearchJob& job) const = 0;
  // Refines `graph`, a k-NN graph of the loaded index's items, with the
  // index's own distances reported as its metric's (see refine.h).
  virtual RefineOutcome refine_graph(NeighbourGraph& graph, const RefineSettings& settings,
                                     RefineProgress* progress) const = 0;

 protected:
  // Closes the file kept open since the handle was made, once unloaded.
  void close_file() { file_.close(); }
  void release_graph() { graph_.reset(); }

 private:
  IndexFile file_;
  Metric metric_;
  int n_ref_;
  int n_dim_;
  std::unique_ptr<MappedGraph> graph_;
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

  void search(const SearchJob& job) const override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    if (job.use_graph && graph() != nullptr) graph()->check_unchanged();
    run_search(annoy_index, metric(), n_ref(), n_dim(), job, graph());
  }

  Rcpp::List build_graph(GraphBuildRequest request) const override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    return build_graph_file(annoy_index, metric(), n_ref(), n_dim(), std::move(request));
  }

  RefineOutcome refine_graph(NeighbourGraph& graph, const RefineSettings& settings,
                             RefineProgress* progress) const override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    const Index& index = annoy_index;
    const auto distance = [&index](int32_t a, int32_t b) { return index.get_distance(a, b); };
    return refine_knn_graph(graph, distance, metric(), settings, progress);
  }

 private:
  Index annoy_index;
  bool loaded;
};

// The live handle behind an external pointer passed as `index`, refusing a
// null pointer or anything else, and a loaded handle whose file changed.
AnnoyHandleBase& handle_at(SEXP index);

// A handle of `metric` with the opened index file `file` loaded, checked to
// hold n_ref items of n_dim coordinates.
std::unique_ptr<AnnoyHandleBase> load_handle(const Metric& metric, IndexFile file, int n_ref,
                                             int n_dim, bool prefault);
// load_handle() of the file at `path`, opened as the library opens it: a
// path that does not open, an empty file and one that is not a whole number
// of nodes long fail with the library's texts.
std::unique_ptr<AnnoyHandleBase> load_handle(const Metric& metric, const std::string& path,
                                             int n_ref, int n_dim, bool prefault);

// load_handle()'s handle behind an external pointer, whose finalizer deletes it.
SEXP open_handle(const Metric& metric, const std::string& path, int n_ref, int n_dim,
                 bool prefault);

// The handle of the index file at `path` when it is the file of a record:
// the fingerprint and checksum found (see identity_list()), read through the
// descriptor the handle then keeps, with the handle as `handle` when they are
// `fingerprint` and `checksum`.
Rcpp::List open_recorded_handle(const Metric& metric, const std::string& path, int n_ref,
                                int n_dim, bool prefault, const std::string& fingerprint,
                                const std::string& checksum);

// Whether `index` is a live handle that is loaded.
bool handle_is_loaded(SEXP index);

// Unloads the handle behind `index`; true when this call unloaded it, false
// when it was not loaded or `index` is no live handle.
bool close_handle(SEXP index);

// Refuses to write an index at `path` while a loaded handle of this process
// has the file there mapped: writing it in place would pull the pages from
// under the handle.
void check_not_loaded_by_handle(const std::string& path);

}  // namespace torvinex

#endif  // TORVINEX_INDEX_H
