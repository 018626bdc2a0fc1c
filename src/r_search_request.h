// One search call: the request, as R's search_rows() sends it or as an
// original routine states it, and its preparation on the R thread: where its
// rows come from, where its results go and how its progress is shown.
// Preparing checks every argument that memory safety depends on, so the
// search itself touches nothing it has not checked.
#ifndef TORVINEX_R_SEARCH_REQUEST_H
#define TORVINEX_R_SEARCH_REQUEST_H

#include "annoy/handle.h"
#include "engine/progress_sink.h"
#include "engine/radius_search.h"
#include "engine/search.h"
#include "r_big_matrix_pages.h"
#include "r_outputs.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace torvinex {

// What the package's searches add to the failure of a row that found fewer
// than k neighbours (the original routines leave it bare).
constexpr const char* kSearchKAdvice =
    "; search more nodes: give `search_k` at least `k` times the number of trees, or -1";

struct SearchRequest {
  // `n_rows` for every row of the source from `first` on.
  static constexpr uint64_t kEveryRow = std::numeric_limits<uint64_t>::max();

  // The indexed items themselves, or query rows: a big.matrix's pointer or an
  // FBM's description as `source`, or an R numeric matrix as `matrix`.
  bool self_search = true;
  SEXP source = R_NilValue;
  SEXP matrix = R_NilValue;
  // NULL, or the 1-based numbers of the source rows to search.
  SEXP rows = R_NilValue;
  // Search rows first .. first + n_rows - 1 (of `rows`, when given), writing
  // row r of them at output row output_first + r.
  uint64_t first = 0;
  uint64_t n_rows = kEveryRow;
  uint64_t output_first = 0;
  int k = 1;
  int search_k = -1;  // the forest search's effort
  int n_seeds = -1;   // the graph walk's seeds, when `use_graph`
  bool use_graph = false;
  // Every reference row measured, neither forest nor graph used.
  bool exact = false;
  // With a `radius` of 0 or more, every indexed row within that distance of
  // each row, nearest first, at most `max_neighbours` of them (0: all),
  // returned as lists (see RadiusLists): by the graph walk, or with `exact`.
  double radius = -1;
  int max_neighbours = 0;
  // NULL, or the 1-based numbers of the indexed rows that may be answered,
  // ascending (see SearchJob::eligible).
  SEXP eligible = R_NilValue;
  int ef = 0;
  double epsilon = 0;  // the graph walk's slack on the distance
  WalkSeeds walk_seeds = WalkSeeds::kForestFloor;
  bool include_self = false;
  // NULL for new R matrices; otherwise an integer big.matrix and, optionally,
  // one for the distances.
  SEXP index_out = R_NilValue;
  SEXP distance_out = R_NilValue;
  // With `running_k` above 0, the outputs (both given, `running_k` columns)
  // hold every row's running nearest neighbours, and each row's k found,
  // numbered from `neighbour_offset` on, are merged into them (see
  // RunningNeighbourWriter); with `fresh`, they replace them. `output_rows`,
  // NULL or the 1-based output row of every row searched, places the rows.
  int running_k = 0;
  bool fresh = false;
  int neighbour_offset = 0;
  SEXP output_rows = R_NilValue;
  // Outputs of exactly the rows searched, with double distances (the
  // original routines' contract); otherwise at least output_first + n_rows
  // rows, with double or float distances.
  bool exact_outputs = false;
  // A big.matrix query must store doubles or floats (no other type is
  // converted, no FBM read), a self-search row that found fewer than k
  // neighbours writes those it found into big.matrix outputs before it fails,
  // and query rows too small for the metric's distances are searched (the
  // original routines' contract).
  bool original_contract = false;
  // Whether a row's shortfall of neighbours fails with kSearchKAdvice.
  bool advise_search_k = false;
  // Whether a failure names the row that failed (the original routines'
  // texts do not).
  bool name_failed_row = true;
  int n_threads = 1;
  int block_size = 1;
  std::unique_ptr<ProgressSink> progress;
};

// The request of R's search_rows(): a named list of the fields above, the
// row source as `source` and `matrix` (both NULL for the indexed items), and
// `progress` NULL or an R function. Each field is read once.
SearchRequest read_search_request(SEXP list);

// Refuses numbers that give no meaningful search, before any file is touched.
void check_search_numbers(const SearchRequest& request);

class PreparedSearch {
 public:
  // The request against an index of n_ref items of n_dim coordinates whose
  // metric, when `larger_nearer`, ranks larger distances nearer.
  PreparedSearch(const SearchRequest& request, int n_ref, int n_dim, bool larger_nearer);

  const SearchJob& job() const { return job_; }
  // The lists of a radius search, null for any other.
  RadiusLists* radius_lists() const { return radius_lists_.get(); }
  // The list handed back to R: the matrices and n_query, or n_query alone;
  // for a radius search, lists `index` and `distance` of one vector a row
  // and `capped`, the number of rows the cap cut short.
  Rcpp::List result() const;

 private:
  void set_destination(BigMatrix* index_bm, BigMatrix* distance_bm,
                       const SearchRequest& request);

  void set_eligible(SEXP eligible, int n_ref);

  void set_running_destination(BigMatrix* index_bm, BigMatrix* distance_bm,
                               const SearchRequest& request, int n_ref, bool larger_nearer);

  std::unique_ptr<RowSource> queries_;
  // The storage of big.matrix query rows, whose pages an exact search gives
  // back after each window of them.
  std::unique_ptr<BigMatrixPages> query_pages_;
  Rcpp::IntegerVector rows_;
  Rcpp::IntegerVector output_rows_;
  std::unique_ptr<RMatrixWriter> r_writer_;
  std::unique_ptr<BigMatrixOutputWriter> big_writer_;
  std::unique_ptr<RunningNeighbourWriter> running_writer_;
  std::unique_ptr<RadiusLists> radius_lists_;
  std::vector<uint8_t> eligible_;
  SearchJob job_;
};

// Answers `request` with the loaded index of `handle`.
Rcpp::List search_handle(const AnnoyHandleBase& handle, const SearchRequest& request);

// Answers `request` exactly among the rows of `reference` (a big.matrix's
// pointer or an FBM's description, see make_rows()) by the distances of
// `metric`, without an index: the rows themselves when the request has no
// query rows. The pages of a file-backed or shared big.matrix reference are
// given back after each block of its rows is read.
Rcpp::List search_matrix_exactly(SEXP reference, const Metric& metric,
                                 const SearchRequest& request);

}  // namespace torvinex

#endif  // TORVINEX_R_SEARCH_REQUEST_H
