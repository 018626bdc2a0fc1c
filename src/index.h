// Verified loading of index files and the handles that keep an index loaded
// between searches.
#ifndef TORVINEX_INDEX_H
#define TORVINEX_INDEX_H

#include "index_file_check.h"
#include "search.h"

#include <cstdlib>

namespace torvinex {

// Refuses a recorded dimension that must never reach the index library.
void check_recorded_dimension(int n_dim);

// Loads the file at `path` into a fresh index and checks that it holds the
// recorded number of items; the library's own failure text becomes the error.
template <typename Index>
void load_index_file(Index& index, const char* path, int expected_items,
                     bool prefault) {
  char* error = nullptr;
  check_index_file(path, metric_code(Index::D::name()), index.get_f(), expected_items);
  if (!index.load(path, prefault, &error)) {
    stop_with_annoy_error("Failed to load Annoy index", error);
  }
  std::free(error);
  if (index.get_n_items() != expected_items) {
    index.unload();
    Rcpp::stop("Loaded Annoy index item count does not match recorded metadata");
  }
}

// What R's external pointer to a handle points at, whatever its metric.
// Constructing one enters its address in the set of live handles and
// destroying it removes it, so a foreign pointer is never taken for a handle.
class AnnoyHandleBase {
 public:
  AnnoyHandleBase();
  virtual ~AnnoyHandleBase();
  AnnoyHandleBase(const AnnoyHandleBase&) = delete;
  AnnoyHandleBase& operator=(const AnnoyHandleBase&) = delete;

  virtual bool is_loaded() const = 0;
  virtual void close() = 0;
  virtual Rcpp::List search(bool self_search, SEXP xpQuery, SEXP query, int k, int search_k,
                            SEXP xpIndex, SEXP xpDistance, int block_size, bool verbose) = 0;
};

template <typename Index>
class LoadedAnnoyHandle : public AnnoyHandleBase {
 public:
  LoadedAnnoyHandle(const std::string& path, int n_ref, int n_dim, bool prefault)
      : n_ref(n_ref), n_dim(n_dim), annoy_index(n_dim), loaded(false) {
    load_index_file(annoy_index, path.c_str(), n_ref, prefault);
    loaded = true;
  }
  ~LoadedAnnoyHandle() override { close(); }

  bool is_loaded() const override { return loaded; }

  void close() override {
    if (!loaded) return;
    annoy_index.unload();
    loaded = false;
  }

  Rcpp::List search(bool self_search, SEXP xpQuery, SEXP query, int k, int search_k,
                    SEXP xpIndex, SEXP xpDistance, int block_size, bool verbose) override {
    if (!loaded) Rcpp::stop("The Annoy index handle is not loaded");
    check_search_request(k, block_size, self_search);
    return search_annoy_index(annoy_index, n_ref, n_dim, self_search, xpQuery, query, k,
                                      search_k, xpIndex, xpDistance, block_size, verbose);
  }

 private:
  int n_ref;
  int n_dim;
  Index annoy_index;
  bool loaded;
};

}  // namespace torvinex

#endif  // TORVINEX_INDEX_H
