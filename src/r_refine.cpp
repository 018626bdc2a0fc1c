// The refinement routine: the graph read out of R, refined with the
// handle's distances, and written back.
#include "r_refine.h"

#include "annoy/index_algorithms.h"
#include "engine/refine.h"
#include "r_handles.h"
#include "r_outputs.h"
#include "r_progress.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace torvinex {
namespace {

[[noreturn]] void stop_at_row(uint64_t, const std::string& message) { Rcpp::stop(message); }

// The graph where R holds it: an integer R matrix (the result goes to new R
// matrices) or big.matrix outputs refined in place. Made on the R thread;
// reading and writing rows then touch no R object.
class GraphStore {
 public:
  // `xpIndex`: integer big.matrix of the graph, or NULL; `xpDistance`: double
  // or float big.matrix receiving the distances, or NULL; `index_matrix`:
  // integer R matrix of the graph when `xpIndex` is NULL, or NULL for new R
  // matrices of `k` columns (a graph started from the forest's leaves).
  // Checks the graph's shape against the `n_items` items of the index.
  GraphStore(SEXP xpIndex, SEXP xpDistance, SEXP index_matrix, int k, int n_items);

  uint64_t n_rows() const { return n_rows_; }
  int k() const { return k_; }

  // Copies the graph's items (0-based) into `graph`, refusing numbers
  // outside 1 .. n_rows.
  void read(NeighbourGraph& graph, int n_threads) const;
  // Writes `graph` (1-based items, the distances `metric` reports).
  void write(const NeighbourGraph& graph, const Metric& metric, int n_threads);
  // The statistics of the refinement, with the new R matrices when the
  // graph came in one.
  Rcpp::List result(const RefineOutcome& outcome) const;

 private:
  uint64_t n_rows_;
  int k_;
  const int* r_items_ = nullptr;
  BigMatrix* index_bm_;
  std::unique_ptr<RMatrixWriter> r_writer_;
  std::unique_ptr<BigMatrixOutputWriter> big_writer_;
};

GraphStore::GraphStore(SEXP xpIndex, SEXP xpDistance, SEXP index_matrix, int k, int n_items)
    : index_bm_(resolve_output_bigmatrix(xpIndex, "xpIndex")) {
  if (index_bm_ != nullptr) {
    n_rows_ = static_cast<uint64_t>(index_bm_->nrow());
    k_ = static_cast<int>(index_bm_->ncol());
  } else if (Rf_isNull(index_matrix)) {
    n_rows_ = static_cast<uint64_t>(n_items);
    k_ = k;
  } else {
    if (TYPEOF(index_matrix) != INTSXP || !Rf_isMatrix(index_matrix)) {
      Rcpp::stop("`index_matrix` must be an integer matrix");
    }
    n_rows_ = static_cast<uint64_t>(Rf_nrows(index_matrix));
    k_ = Rf_ncols(index_matrix);
    r_items_ = INTEGER(index_matrix);
  }
  if (n_rows_ != static_cast<uint64_t>(n_items)) {
    Rcpp::stop("The graph must have one row per indexed item");
  }
  if (k_ < 1 || k_ >= n_items) {
    Rcpp::stop("The graph must have at least one column and fewer columns than indexed items");
  }
  if (index_bm_ == nullptr) {
    r_writer_.reset(new RMatrixWriter(n_rows_, k_));
  } else {
    BigMatrix* distance_bm = resolve_output_bigmatrix(xpDistance, "xpDistance");
    check_output_bigmatrices(*index_bm_, distance_bm, 0, n_rows_, k_, true, true);
    big_writer_.reset(new BigMatrixOutputWriter(*index_bm_, distance_bm, 0, k_));
  }
}

void GraphStore::read(NeighbourGraph& graph, int n_threads) const {
  std::unique_ptr<BigMatrixView<int32_t>> view;
  if (index_bm_ != nullptr) view.reset(new BigMatrixView<int32_t>(*index_bm_));
  const uint64_t n_rows = n_rows_;
  const int* r_items = r_items_;
  run_on_threads(n_rows, kRowsPerTake, n_threads, [&](uint64_t row) {
    for (int j = 0; j < graph.k(); ++j) {
      const int32_t value = view ? view->at(row, j) : r_items[row + j * n_rows];
      // R's NA is the smallest integer, refused with every other value below 1.
      if (value < 1 || static_cast<uint64_t>(value) > n_rows) {
        throw RowError("The graph's row numbers must lie between 1 and the number of indexed items");
      }
      graph.set_item(row, j, value - 1);
    }
  });
}

void GraphStore::write(const NeighbourGraph& graph, const Metric& metric, int n_threads) {
  NeighbourWriter& writer =
      r_writer_ ? static_cast<NeighbourWriter&>(*r_writer_) : *big_writer_;
  const int k = k_;
  const RowRun run{n_rows_, kRowsPerTake, n_threads, nullptr};
  run_rows(run, [&] {
    return [&, items = std::vector<int32_t>(k), distances = std::vector<double>(k)](
               uint64_t row) mutable {
      for (int j = 0; j < k; ++j) {
        items[j] = graph.item(row, j) + 1;
        distances[j] = graph.distance(row, j, metric);
      }
      writer.write_row(row, items.data(), distances.data());
    };
  }, stop_at_row);
}

Rcpp::List GraphStore::result(const RefineOutcome& outcome) const {
  const std::vector<double> updates(outcome.updates.begin(), outcome.updates.end());
  Rcpp::List result = Rcpp::List::create(
      Rcpp::Named("rounds") = outcome.rounds,
      Rcpp::Named("updates") = Rcpp::NumericVector(updates.begin(), updates.end()));
  if (r_writer_) {
    const Rcpp::List matrices = r_writer_->result();
    result["index"] = matrices["index"];
    result["distance"] = matrices["distance"];
  }
  return result;
}

}  // namespace

void check_refine_settings(const RefineSettings& settings) {
  if (settings.max_rounds < 1) Rcpp::stop("`max_rounds` must be at least 1");
  if (!(settings.delta >= 0 && std::isfinite(settings.delta))) {
    Rcpp::stop("`delta` must be a finite number of at least 0");
  }
  if (!(settings.rho > 0 && settings.rho <= 4)) {
    Rcpp::stop("`rho` must be greater than 0 and at most 4");
  }
  if (settings.n_threads < 1) Rcpp::stop("`n_threads` must be at least 1");
  if (settings.leaf_size != 0 && settings.leaf_size < 2) {
    Rcpp::stop("A leaf size must be 0 (the graph given) or at least 2");
  }
}

Rcpp::List cpp_annoy_refine_graph(SEXP index, SEXP xpIndex, SEXP xpDistance, SEXP index_matrix,
                                  int k, int leaf_size, int max_rounds, double delta, double rho,
                                  int seed, int n_threads, SEXP progress) {
  // Holding the pointer keeps it protected, so its finalizer cannot run meanwhile.
  Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  const AnnoyHandleBase& handle = handle_at(pointer);
  if (!handle.is_loaded()) Rcpp::stop("The Annoy index handle is not loaded");
  const std::unique_ptr<ProgressSink> sink = make_progress_callback(progress);
  const RefineSettings settings{max_rounds, delta, rho, seed, n_threads, leaf_size};
  check_refine_settings(settings);
  const Metric& metric = handle.metric();
  GraphStore store(xpIndex, xpDistance, index_matrix, k, handle.n_ref());
  NeighbourGraph graph(store.n_rows(), store.k());
  if (leaf_size == 0) store.read(graph, settings.n_threads);
  const RefineOutcome outcome = refine_by_index(handle, graph, settings, sink.get());
  store.write(graph, metric, settings.n_threads);
  return store.result(outcome);
}

}  // namespace torvinex
