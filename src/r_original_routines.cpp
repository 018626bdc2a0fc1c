// The six original routines, whose names, arguments and results callers
// outside the package may rely on. Each adapts its arguments to the engine
// of the package's own routines: metric codes 1 to 4 only (the library's
// metrics), the library's default seed unless one is asked for, the
// library's single-threaded build whatever `n_threads` says, searches on one
// thread into outputs of exactly n_query x k, big.matrix inputs of doubles or
// floats only, rows of any finite values however small (the R API refuses
// rows too small for the metric's distances), and progress as one line per
// block on R's console; a failure's text names no row (the R API names it),
// a failure in the index library's words is also shown as its diagnostic
// line on R's error console, and the build checks its `x` before it looks at
// the metric code. Failures
// of the layers below reach R as the errors of Rcpp::stop() they always were.
// Rcpp's attributes generate their wrappers, which enter R's random-number
// scope.
#include "annoy/variant.h"
#include "r_build.h"
#include "r_handles.h"
#include "r_matrix_access.h"
#include "r_progress.h"
#include "r_search_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

// Runs `body` as with_r_errors() does; a failure in the index library's words
// is first written to R's error console as the library's diagnostic line,
// cut to 1023 characters as its sink cuts it.
template <typename Body>
auto with_original_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const torvinex::LibraryFailure& failure) {
    char line[1024];
    std::snprintf(line, sizeof line, "%s\n", failure.what());
    REprintf("%s", line);
    Rcpp::stop(std::string(failure.what()));
  } catch (const torvinex::Failure& failure) {
    Rcpp::stop(std::string(failure.what()));
  }
}

// A path beside `path` for a build that replaces the regular file there.
std::string replacement_path(const std::string& path) {
  std::random_device device;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".build-%ld-%08x", static_cast<long>(::getpid()),
                static_cast<unsigned>(device()));
  return path + suffix;
}

// The library's metric of `code`; codes beyond the library's four are refused.
torvinex::Metric original_metric(int code) {
  const torvinex::Metric metric = torvinex::Metric::from_code(code);
  if (metric.library_kind() != metric.kind()) Rcpp::stop(torvinex::kUnsupportedMetric);
  return metric;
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
  request.original_contract = true;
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
  (void)n_threads;  // the library's single-threaded build ignores it
  return with_original_errors([&] {
    // `x` first (Rcpp refuses anything but an external pointer), then its
    // element type, then the metric code.
    const int type = torvinex::big_matrix_at(x, "x").matrix_type();
    if (type != torvinex::kBigMatrixDouble && type != torvinex::kBigMatrixFloat) {
      Rcpp::stop("`x` big.matrix must store doubles or floats");
    }
    const torvinex::Metric built = original_metric(metric);
    torvinex::BlockLinePrinter lines("Building Annoy index: block %zu/%zu (%zu rows)\n",
                                     block_size);
    // A regular file at `path` is replaced only by a finished index: the
    // build writes beside it and is renamed over it, so that a failed build
    // leaves the old index in place. Otherwise the build writes at `path`.
    struct stat status;
    const bool replaces = ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    if (replaces) torvinex::check_not_loaded_by_handle(path);
    const torvinex::BuildJob job{
        replaces ? replacement_path(path) : path,
        n_trees,
        use_seed ? torvinex::sign_extended_seed(seed) : torvinex::library_default_seed(),
        1,
        false,
        block_size,
        verbose ? &lines : nullptr,
        false,  // no row named
        false};  // no row too small refused
    if (!replaces) return torvinex::build_index(x, built, job);
    Rcpp::List result;
    try {
      result = torvinex::build_index(x, built, job);
      ::chmod(job.path.c_str(), status.st_mode & 07777);
      if (::rename(job.path.c_str(), path.c_str()) != 0) {
        const int error = errno;
        torvinex::fail("Unable to rename the built index to `path`: %s (%d)",
                       std::strerror(error), error);
      }
    } catch (...) {
      ::unlink(job.path.c_str());
      throw;
    }
    return result;
  });
}

// [[Rcpp::export]]
SEXP cpp_annoy_open_index(int metric, std::string path, int n_ref, int n_dim, bool prefault) {
  return with_original_errors([&] {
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
  return with_original_errors([&] {
    const torvinex::AnnoyHandleBase& handle = torvinex::handle_at(index);
    return torvinex::search_handle(handle, original_search(self_search, xpQuery, query, k,
                                                           search_k, xpIndex, xpDistance,
                                                           block_size, verbose));
  });
}

// Loads the index into a handle, searches it as a handle is searched and
// unloads it as the handle goes. The metric is checked before the file is
// touched, the file before any argument of the request is looked at.
// [[Rcpp::export]]
Rcpp::List cpp_annoy_search(int metric, std::string path, int n_ref, int n_dim, bool self_search,
                            SEXP xpQuery, SEXP query, int k, int search_k, SEXP xpIndex,
                            SEXP xpDistance, bool prefault, int block_size, bool verbose) {
  return with_original_errors([&] {
    const torvinex::Metric searched = original_metric(metric);
    const torvinex::SearchRequest request = original_search(
        self_search, xpQuery, query, k, search_k, xpIndex, xpDistance, block_size, verbose);
    const std::unique_ptr<torvinex::AnnoyHandleBase> handle =
        torvinex::load_handle(searched, path, n_ref, n_dim, prefault);
    return torvinex::search_handle(*handle, request);
  });
}
