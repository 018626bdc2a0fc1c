// The six original routines, whose names, arguments and results callers
// outside the package may rely on. Each adapts its arguments to the engine
// of the package's own routines: metric codes 1 to 4 only (the library's
// metrics), the library's default seed unless one is asked for, searches on
// one thread into outputs of exactly n_query x k, and progress as one line
// per block on R's console; a failure's text names no row (the R API names
// it), and the build refuses a big.matrix of another element type than double
// or float before it looks at the metric code. Failures of the layers below
// reach R as the errors of Rcpp::stop() they always were (see
// with_r_errors()). Rcpp's attributes generate their wrappers, which enter
// R's random-number scope.
#include "build_routine.h"
#include "matrix_access.h"
#include "progress.h"
#include "search_call.h"

namespace {

// The library's metric of `code`; codes beyond the library's four are refused.
torvinex::Metric original_metric(int code) {
  if (code == torvinex::Metric::cosine) Rcpp::stop(torvinex::kUnsupportedMetric);
  return torvinex::Metric::from_code(code);
}

// The request of a search of every query row, or of every indexed item when
// `self_search`.
torvinex::SearchRequest original_search(bool self_search, SEXP xpQuery, SEXP query, int k,
                                        int search_k, SEXP xpIndex, SEXP xpDistance,
                                        int block_size, bool verbose) {
  torvinex::SearchRequest request;
  request.self_search = self_search;
  if (!self_search) {
    request.source = xpQuery;
    request.matrix = query;
  }
  request.k = k;
  request.search_k = search_k;
  request.index_out = xpIndex;
  request.distance_out = xpDistance;
  request.exact_outputs = true;
  request.name_failed_row = false;
  request.block_size = block_size;
  if (verbose) {
    request.progress.reset(new torvinex::BlockLinePrinter(
        "Searching Annoy index: block %zu/%zu (%zu queries)\n", block_size));
  }
  return request;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List cpp_annoy_build_bigmatrix(SEXP x, int metric, std::string path, int n_trees, int seed,
                                     bool use_seed, int n_threads, int block_size, bool verbose) {
  return torvinex::with_r_errors([&] {
    if (TYPEOF(x) == EXTPTRSXP) {
      const int type = torvinex::big_matrix_at(x, "x").matrix_type();
      if (type != torvinex::kBigMatrixDouble && type != torvinex::kBigMatrixFloat) {
        Rcpp::stop("`x` big.matrix must store doubles or floats");
      }
    }
    const torvinex::Metric built = original_metric(metric);
    torvinex::BlockLinePrinter lines("Building Annoy index: block %zu/%zu (%zu rows)\n",
                                     block_size);
    // One thread writes the library's own file for the seed; more build the
    // forest whose trees come from the seed and their numbers.
    const torvinex::BuildJob job{
        path,
        n_trees,
        use_seed ? torvinex::sign_extended_seed(seed) : torvinex::library_default_seed(),
        std::max(n_threads, 1),
        n_threads > 1,
        block_size,
        verbose ? &lines : nullptr,
        false};
    return torvinex::build_index(x, built, job);
  });
}

// [[Rcpp::export]]
SEXP cpp_annoy_open_index(int metric, std::string path, int n_ref, int n_dim, bool prefault) {
  return torvinex::with_r_errors([&] {
    return torvinex::open_handle(original_metric(metric), path, n_ref, n_dim, prefault);
  });
}

// [[Rcpp::export]]
bool cpp_annoy_is_loaded(SEXP index) { return torvinex::handle_is_loaded(index); }

// [[Rcpp::export]]
bool cpp_annoy_close_index(SEXP index) { return torvinex::close_handle(index); }

// [[Rcpp::export]]
Rcpp::List cpp_annoy_handle_search(SEXP index, bool self_search, SEXP xpQuery, SEXP query, int k,
                                   int search_k, SEXP xpIndex, SEXP xpDistance, int block_size,
                                   bool verbose) {
  return torvinex::with_r_errors([&] {
    const torvinex::AnnoyHandleBase& handle = torvinex::handle_at(index);
    return torvinex::search_handle(handle, original_search(self_search, xpQuery, query, k,
                                                           search_k, xpIndex, xpDistance,
                                                           block_size, verbose));
  });
}

// Loads the index into a handle, searches it as a handle is searched and
// unloads it as the handle goes. The metric and the request's numbers are
// checked before the file is touched, the file before the request's objects
// are looked at.
// [[Rcpp::export]]
Rcpp::List cpp_annoy_search(int metric, std::string path, int n_ref, int n_dim, bool self_search,
                            SEXP xpQuery, SEXP query, int k, int search_k, SEXP xpIndex,
                            SEXP xpDistance, bool prefault, int block_size, bool verbose) {
  return torvinex::with_r_errors([&] {
    const torvinex::Metric searched = original_metric(metric);
    const torvinex::SearchRequest request = original_search(
        self_search, xpQuery, query, k, search_k, xpIndex, xpDistance, block_size, verbose);
    torvinex::check_search_numbers(request);
    const std::unique_ptr<torvinex::AnnoyHandleBase> handle =
        torvinex::load_handle(searched, path, n_ref, n_dim, prefault);
    return torvinex::search_handle(*handle, request);
  });
}
