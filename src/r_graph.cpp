// The search graph routine: the forest's k-NN graph of the items, refined,
// pruned into the search graph and written beside the index.
#include "r_graph.h"

#include "annoy/index_algorithms.h"
#include "files/graph_file.h"
#include "r_big_matrix_pages.h"
#include "r_handles.h"
#include "r_outputs.h"
#include "r_progress.h"
#include "r_refine.h"
#include "r_search_request.h"

#include <memory>
#include <utility>
#include <vector>

namespace torvinex {
namespace {

// Receives a self-search's neighbours as the items of a k-NN graph. Each
// row is written by the one worker that searched it.
class KnnGraphWriter : public NeighbourWriter {
 public:
  explicit KnnGraphWriter(NeighbourGraph& graph) : graph_(graph) {}
  void write_row(uint64_t row, const int32_t* neighbours, const double* distances) override {
    (void)distances;  // the refinement computes every distance again
    for (int j = 0; j < graph_.k(); ++j) graph_.set_item(row, j, neighbours[j] - 1);
  }

 private:
  NeighbourGraph& graph_;
};

void check_graph_settings(const GraphSettings& settings, int n_items) {
  if (n_items < 2) Rcpp::stop("An index of one row has no search graph");
  if (settings.k < 1 || settings.k >= n_items) {
    Rcpp::stop("`k` must be at least 1 and less than the number of indexed items");
  }
  if (settings.degree < 1) Rcpp::stop("`degree` must be at least 1");
  if (settings.block_size < 1) Rcpp::stop(kBlockSizeTooSmall);
  check_refine_settings(RefineSettings{settings.max_rounds, settings.delta, settings.rho,
                                       settings.seed, settings.n_threads});
}

// Rows of k-NN lists written between two givings back of the outputs' pages.
constexpr uint64_t kListRowsPerRelease = 65536;

// Writes the nearest entries of every row's list in `knn` to `lists` (see
// KnnListsOut), on the R thread. The outputs' pages are given back every
// block of rows, so the lists of a large index never sit in memory whole
// beside the graph.
void write_knn_lists(const NeighbourGraph& knn, const Metric& metric, const KnnListsOut& lists) {
  BigMatrix* index_bm = resolve_output_bigmatrix(lists.index_out, "xpIndex");
  BigMatrix* distance_bm = resolve_output_bigmatrix(lists.distance_out, "xpDistance");
  const int width = static_cast<int>(index_bm->ncol());
  if (width < 1 || width > knn.k()) {
    Rcpp::stop("The k-NN lists' outputs must have between 1 and %d columns", knn.k());
  }
  check_output_bigmatrices(*index_bm, distance_bm, lists.first_row, knn.n_rows(), width, false,
                           false);
  BigMatrixOutputWriter writer(*index_bm, distance_bm, lists.first_row, width);
  std::vector<int32_t> neighbours(static_cast<size_t>(width));
  std::vector<double> distances(static_cast<size_t>(width));
  for (uint64_t row = 0; row < knn.n_rows(); ++row) {
    for (int j = 0; j < width; ++j) {
      neighbours[j] = knn.item(row, j) + 1;
      distances[j] = knn.distance(row, j, metric);
    }
    writer.write_row(row, neighbours.data(), distances.data());
    if ((row + 1) % kListRowsPerRelease == 0 || row + 1 == knn.n_rows()) {
      release_big_matrix_pages(lists.index_out);
      if (distance_bm != nullptr) release_big_matrix_pages(lists.distance_out);
    }
  }
}

}  // namespace

Rcpp::List build_search_graph_file(SEXP index, const GraphSettings& settings,
                                   const std::string& path, const std::string& fingerprint,
                                   const KnnListsOut& knn_lists, SEXP progress) {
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
  if (!Rf_isNull(knn_lists.index_out)) write_knn_lists(*knn, handle.metric(), knn_lists);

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
