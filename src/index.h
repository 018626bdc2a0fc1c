// Verified loading of index files and the handles that keep an index loaded
// between searches.
#ifndef TORVINEX_INDEX_H
#define TORVINEX_INDEX_H

#include "file_descriptor.h"
#include "file_version.h"
#include "graph_file.h"
#include "index_file_check.h"
#include "metric.h"
#include "refine.h"
#include "search.h"
#include "search_graph.h"

#include <sys/stat.h>

#include <cstdlib>

namespace torvinex {

constexpr const char* kItemCountMismatch =
    "Loaded Annoy index item count does not match recorded metadata";

// A file held open with the version it had when opened.
struct OpenedFile {
  FileDescriptor descriptor;
  FileVersion version;
};

// Loads the index file at `path`, opened and found a whole number of nodes
// long, into a fresh index of `metric`. The library's load() and its item
// count come first, so that a missing, empty or mis-sized file and a count
// other than `expected_items` fail with the library's texts; the structural
// check follows, before anything searches the index.
template <typename Index>
void load_index_file(Index& index, const Metric& metric, const char* path, int expected_items,
                     bool prefault) {
  char* error = nullptr;
  if (!index.load(path, prefault, &error)) {
    stop_with_annoy_error("Failed to load Annoy index", error);
  }
  std::free(error);
  if (index.get_n_items() != expected_items) Rcpp::stop(kItemCountMismatch);
  check_index_file(path, metric.library_kind(), index.get_f(), expected_items);
}

// What R's external pointer to a handle points at, whatever its metric.
// Constructing one enters its address in the set of live handles and
// destroying it removes it, so a foreign pointer is never taken for a handle.
// A handle keeps the index file open and the version it loaded, so that a
// file written in place afterwards (its size or times changed) is refused
// rather than searched through a mapping whose pages no longer hold the index.
class AnnoyHandleBase {
 public:
  // Opens the file at `path` and checks what the library's load() checks
  // before it maps a file, with the library's texts; the derived handle
  // loads it.
  AnnoyHandleBase(const Metric& metric, const std::string& path, int n_ref, int n_dim);
  virtual ~AnnoyHandleBase();
  AnnoyHandleBase(const AnnoyHandleBase&) = delete;
  AnnoyHandleBase& operator=(const AnnoyHandleBase&) = delete;

  const Metric& metric() const { return metric_; }
  int n_ref() const { return n_ref_; }
  int n_dim() const { return n_dim_; }
  const FileVersion& file() const { return file_.version; }

  // Refuses a path that no longer names the version opened, once the index
  // library has loaded it: the library opened the path itself.
  void check_loaded_version() const;
  // Refuses a file changed since it was opened. Replacing the path (as a
  // rebuild does) changes nothing in the file that stays mapped, though it
  // changes the old file's change time as its last name goes: that alone is
  // not taken for a change.
  void check_file_unchanged() const;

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
  // Refines a kNN graph against the loaded index's items.
  virtual Rcpp::List refine_graph(const RefineRequest& request) = 0;

 protected:
  // Closes the file kept open since the handle was made, once unloaded.
  void close_file() { file_.descriptor.close(); }
  void release_graph() { graph_.reset(); }

 private:
  Metric metric_;
  std::string path_;
  int n_ref_;
  int n_dim_;
  OpenedFile file_;
  std::unique_ptr<MappedGraph> graph_;
};

template <typename Index>
class LoadedAnnoyHandle : public AnnoyHandleBase {
 public:
  LoadedAnnoyHandle(const Metric& metric, const std::string& path, int n_ref, int n_dim,
                    bool prefault)
      : AnnoyHandleBase(metric, path, n_ref, n_dim), annoy_index(n_dim), loaded(false) {
    load_index_file(annoy_index, metric, path.c_str(), n_ref, prefault);
    loaded = true;
    check_loaded_version();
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
    run_search(annoy_index, metric(), n_ref(), n_dim(), job, graph());
  }

  Rcpp::List build_graph(const GraphBuildRequest& request) const override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    return build_graph_file(annoy_index, metric(), n_ref(), n_dim(), request);
  }

  Rcpp::List refine_graph(const RefineRequest& request) override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    return refine_annoy_graph(annoy_index, n_ref(), request);
  }

 private:
  Index annoy_index;
  bool loaded;
};

// The live handle behind an external pointer passed as `index`, refusing a
// null pointer or anything else, and a loaded handle whose file changed.
AnnoyHandleBase& handle_at(SEXP index);

// A handle of `metric` with the index file at `path` loaded, checked to hold
// n_ref items of n_dim coordinates.
std::unique_ptr<AnnoyHandleBase> load_handle(const Metric& metric, const std::string& path,
                                             int n_ref, int n_dim, bool prefault);

// load_handle()'s handle behind an external pointer, whose finalizer deletes it.
SEXP open_handle(const Metric& metric, const std::string& path, int n_ref, int n_dim,
                 bool prefault);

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
