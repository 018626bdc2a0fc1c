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

namespace torvinex {

// Refuses a recorded dimension that must never reach the index library.
void check_recorded_dimension(int n_dim);

// Loads the index file `file`, walked first through its descriptor, into a
// fresh index and checks that it holds the recorded number of items. The
// library opens the path itself; its own failure text becomes the error.
template <typename Index>
void load_index_file(Index& index, const IndexFile& file, int expected_items, bool prefault) {
  char* error = nullptr;
  file.check_structure(metric_code(Index::D::name()), index.get_f(), expected_items);
  if (!index.load(file.path().c_str(), prefault, &error)) {
    stop_with_annoy_error("Failed to load Annoy index", error);
  }
  std::free(error);
  if (index.get_n_items() != expected_items) {
    index.unload();
    Rcpp::stop("Loaded Annoy index item count does not match recorded metadata");
  }
}

// load_index_file() of the file at `path`, opened for the walk.
template <typename Index>
void load_index_file(Index& index, const char* path, int expected_items, bool prefault) {
  load_index_file(index, IndexFile(path), expected_items, prefault);
}

// What R's external pointer to a handle points at, whatever the index type
// behind it; it keeps the metric it was opened as.
// Constructing one enters its address in the set of live handles and
// destroying it removes it, so a foreign pointer is never taken for a handle.
// A handle keeps the index file open and the version it loaded, so that a
// file written in place afterwards (its size or times changed) is refused
// rather than searched through a mapping whose pages no longer hold the index.
class AnnoyHandleBase {
 public:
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

  // Maps the search graph file at `path`, checked to belong to the index
  // file of `fingerprint`, for the searches that use it.
  void attach_graph(const std::string& path, const std::string& fingerprint);
  const MappedGraph* graph() const { return graph_.get(); }
  // Builds the index's search graph from a k-NN graph of its items.
  virtual Rcpp::List build_graph(const GraphBuildRequest& request) const = 0;
  // Runs a prepared search against the loaded index.
  virtual void search(const SearchJob& job) const = 0;
  // Refines `graph`, a k-NN graph of the loaded index's items, with the
  // index's own distances reported as `metric`'s (see refine.h).
  virtual RefineOutcome refine_graph(NeighbourGraph& graph, const Metric& metric,
                                     const RefineSettings& settings,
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
    load_index_file(annoy_index, file(), n_ref, prefault);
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
    run_search(annoy_index, n_ref(), n_dim(), job, graph());
  }

  Rcpp::List build_graph(const GraphBuildRequest& request) const override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    return build_graph_file(annoy_index, n_ref(), n_dim(), request);
  }

  RefineOutcome refine_graph(NeighbourGraph& graph, const Metric& metric,
                             const RefineSettings& settings,
                             RefineProgress* progress) const override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    const Index& index = annoy_index;
    const auto distance = [&index](int32_t a, int32_t b) { return index.get_distance(a, b); };
    return refine_knn_graph(graph, distance, metric, settings, progress);
  }

 private:
  Index annoy_index;
  bool loaded;
};

// The live handle behind an external pointer passed as `index`, refusing a
// null pointer or anything else, and a loaded handle whose file changed.
AnnoyHandleBase& handle_at(SEXP index);

// Refuses to write an index at `path` while a loaded handle of this process
// has the file there mapped: writing it in place would pull the pages from
// under the handle.
void check_not_loaded_by_handle(const std::string& path);

// The routine body that opens a handle of the index file at `path` when it
// is the file of a record: with the recorded fingerprint and checksum, read
// through the descriptor that the handle keeps, as the file's walk is.
// Returns the identity found (see identity_list()), with the handle as
// `handle` when it is the recorded one.
Rcpp::List cpp_annoy_open_recorded(int metric, std::string path, int n_ref, int n_dim,
                                   bool prefault, std::string fingerprint, std::string checksum);

}  // namespace torvinex

#endif  // TORVINEX_INDEX_H
