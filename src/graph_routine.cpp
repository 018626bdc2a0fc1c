// The search graph routine: the forest's k-NN graph of the items, refined,
// pruned into the search graph and written beside the index.
#include "graph_routine.h"

#include "annoy/index_algorithms.h"
#include "files/graph_file.h"
#include "handles.h"
#include "progress.h"
#include "refine_routine.h"
#include "search_call.h"

#include <memory>
#include <utility>

namespace torvinex {
namespace {

// Receives a self-search's neighbours as the items of a k-NN graph. Each
// row is written by the one worker that searched it.
class KnnGraphWriter : public NeighbourWriter {
 public:
  explicit KnnGraphWriter(NeighbourGraph& graph) : graph_(graph) {}
  void write_row(uint64_t row, const int32_t* neighbours, const double* distances) override {
    (void)distances;  // the refinement computes every distance again
    // Searches number items from 1 and the graph from 0, so a reported 5 is stored as 4. The loop
    // reads k() entries of each row, so the search must be run with the graph's own k.
    for (int j = 0; j < graph_.k(); ++j) graph_.set_item(row, j, neighbours[j] - 1);
  }

 private:
  NeighbourGraph& graph_;
};

void check_graph_settings(const GraphSettings& settings, int n_items) {
  if (n_items < 2) Rcpp::stop("An index of one row has no search graph");
  // An item has at most n_items - 1 others to be its neighbours: an index of 10 items allows k up
  // to 9.
  if (settings.k < 1 || settings.k >= n_items) {
    Rcpp::stop("`k` must be at least 1 and less than the number of indexed items");
  }
  if (settings.degree < 1) Rcpp::stop("`degree` must be at least 1");
  if (settings.block_size < 1) Rcpp::stop(kBlockSizeTooSmall);
  check_refine_settings(RefineSettings{settings.max_rounds, settings.delta, settings.rho,
                                       settings.seed, settings.n_threads});
}

}  // namespace

Rcpp::List build_search_graph_file(SEXP index, const GraphSettings& settings,
                                   const std::string& path, const std::string& fingerprint,
                                   SEXP progress) {
  // Holding the pointer keeps it protected, so its finalizer cannot run meanwhile.
  Rcpp::XPtr<AnnoyHandleBase> pointer(index);
  const AnnoyHandleBase& handle = handle_at(pointer);
  if (!handle.is_loaded()) Rcpp::stop("The Annoy index handle is not loaded");
  if (handle.metric().larger_is_nearer()) Rcpp::stop(kDotHasNoGraph);
  check_graph_settings(settings, handle.n_ref());
  const std::unique_ptr<ProgressSink> sink = make_progress_callback(progress);
  const uint64_t n_items = static_cast<uint64_t>(handle.n_ref());

  auto knn = std::make_unique<NeighbourGraph>(n_items, settings.k);
  KnnGraphWriter writer(*knn);
  SearchJob search;
  search.rows.n_rows = n_items;
  search.k = settings.k;
  search.search_k = settings.search_k;
  search.writer = &writer;
  search.n_threads = settings.n_threads;
  search.block_size = settings.block_size;
  search.progress = sink.get();
  search.shortfall_advice = kSearchKAdvice;
  search.order_rows = true;
  search_index(handle, search);

  const RefineSettings refine{settings.max_rounds, settings.delta, settings.rho, settings.seed,
                              settings.n_threads};
  refine_by_index(handle, *knn, refine, sink.get());

  std::unique_ptr<int32_t[]> items = std::move(*knn).take_items();
  knn.reset();
  const uint64_t bound_to = parse_fingerprint(fingerprint);
  const GraphLists lists =
      prune_search_graph(handle, std::move(items), settings.k, settings.degree, settings.n_threads);
  write_graph_file(path, lists, bound_to);
  return Rcpp::List::create(Rcpp::Named("n_edges") = static_cast<double>(lists.ids.size()),
                            Rcpp::Named("max_degree") = settings.degree);
}

}  // namespace torvinex
