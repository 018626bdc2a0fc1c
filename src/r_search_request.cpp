// One search call's request read from R and prepared on the R thread.
#include "r_search_request.h"

#include "annoy/index_algorithms.h"
#include "r_matrix_access.h"
#include "r_progress.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace torvinex {
namespace {

constexpr const char* kQueryColumns =
    "`query` must have the same number of columns as the indexed reference matrix";

// What gives back the pages of `pages` (living as long as the search), or
// nothing when it has none to give back.
std::function<void()> page_release(const BigMatrixPages& pages) {
  if (!pages.shared()) return {};
  // The lambda keeps only a reference, so the pages must stay at one address until the search
  // ends. Both callers hold them behind a unique_ptr that outlives the engine call.
  return [&pages] { pages.release(); };
}

// The element `name` of the request, which must have one.
SEXP field(const Rcpp::List& request, const char* name) {
  // Only the name is looked up, so an element that is present but NULL passes and comes back as
  // R's NULL, which several fields use to mean "not given".
  if (!request.containsElementNamed(name)) Rcpp::stop("The search request has no `%s`", name);
  return request[name];
}

}  // namespace

// The SEXP fields are borrowed from `list` without protection of their own, so the list must
// outlive the request. `exact_outputs`, `original_contract` and `name_failed_row` are not read
// from it and keep their defaults.
SearchRequest read_search_request(SEXP list) {
  if (TYPEOF(list) != VECSXP) Rcpp::stop("The search request must be a list");
  const Rcpp::List fields(list);
  SearchRequest request;
  request.source = field(fields, "source");
  request.matrix = field(fields, "matrix");
  request.self_search = Rf_isNull(request.source) && Rf_isNull(request.matrix);
  request.rows = field(fields, "rows");
  const int first = Rcpp::as<int>(field(fields, "first"));
  const int n_rows = Rcpp::as<int>(field(fields, "n_rows"));
  const int output_first = Rcpp::as<int>(field(fields, "output_first"));
  // Tested while still signed: cast to uint64_t, an `n_rows` of -1 would become kEveryRow and pass
  // as a request for all rows. R's NA is the lowest int and is refused here as well.
  if (first < 0 || n_rows < 0 || output_first < 0) {
    Rcpp::stop("`first`, `n_rows` and `output_first` must not be negative");
  }
  request.first = static_cast<uint64_t>(first);
  request.n_rows = static_cast<uint64_t>(n_rows);
  request.output_first = static_cast<uint64_t>(output_first);
  request.k = Rcpp::as<int>(field(fields, "k"));
  request.search_k = Rcpp::as<int>(field(fields, "search_k"));
  request.n_seeds = Rcpp::as<int>(field(fields, "n_seeds"));
  request.use_graph = Rcpp::as<bool>(field(fields, "use_graph"));
  request.exact = Rcpp::as<bool>(field(fields, "exact"));
  request.radius = Rcpp::as<double>(field(fields, "radius"));
  request.max_neighbours = Rcpp::as<int>(field(fields, "max_neighbours"));
  request.eligible = field(fields, "eligible");
  // search_handle() tests `exact` before it hands over a job, so with both set the graph would be
  // ignored without a word.
  if (request.exact && request.use_graph) Rcpp::stop("An exact search walks no graph");
  request.ef = Rcpp::as<int>(field(fields, "ef"));
  request.epsilon = Rcpp::as<double>(field(fields, "epsilon"));
  const std::string seeds = Rcpp::as<std::string>(field(fields, "walk_seeds"));
  if (seeds == "tree_shares") {
    request.walk_seeds = WalkSeeds::kTreeShares;
  } else if (seeds != "forest_floor") {
    Rcpp::stop("`walk_seeds` must be \"forest_floor\" or \"tree_shares\"");
  }
  request.include_self = Rcpp::as<bool>(field(fields, "include_self"));
  request.index_out = field(fields, "index_out");
  request.distance_out = field(fields, "distance_out");
  request.running_k = Rcpp::as<int>(field(fields, "running_k"));
  request.fresh = Rcpp::as<bool>(field(fields, "fresh"));
  request.neighbour_offset = Rcpp::as<int>(field(fields, "neighbour_offset"));
  request.output_rows = field(fields, "output_rows");
  request.n_threads = Rcpp::as<int>(field(fields, "n_threads"));
  request.block_size = Rcpp::as<int>(field(fields, "block_size"));
  request.progress = make_progress_callback(field(fields, "progress"));
  request.advise_search_k = true;
  return request;
}

// Looks at the request alone, with no index or matrix at hand, so it can run before anything is
// opened. The PreparedSearch constructor calls it first, and the later steps rely on its ranges.
void check_search_numbers(const SearchRequest& request) {
  if (request.k < 1) Rcpp::stop("`k` must be at least 1");
  // 2147483647 is the one k for which k + 1 overflows an int. The limit applies only where a row
  // can meet itself among the indexed items.
  if (request.self_search && request.k == std::numeric_limits<int>::max()) {
    Rcpp::stop("`k` is too large for a self-search");
  }
  if (request.block_size < 1) Rcpp::stop(kBlockSizeTooSmall);
  if (request.n_threads < 1) Rcpp::stop("`n_threads` must be at least 1");
  if (request.include_self && !request.self_search) {
    Rcpp::stop("`include_self` needs a search of the indexed rows");
  }
  // A negative finite radius, such as the default -1, means that no radius search is wanted; NaN
  // and the infinities are refused.
  if (!std::isfinite(request.radius)) Rcpp::stop("`radius` must be a finite distance");
  // The negated comparison is also true for NaN, which `epsilon < 0` would let through.
  if (!(request.epsilon >= 0) || !std::isfinite(request.epsilon)) {
    Rcpp::stop("`epsilon` must be a finite number of at least 0");
  }
  if (request.radius < 0 && request.max_neighbours != 0) {
    Rcpp::stop("`max_neighbours` caps a radius search");
  }
  // Zero counts as a radius. Such a search fills RadiusLists rather than matrices, so the options
  // that shape matrix outputs are refused.
  if (request.radius >= 0) {
    if (request.max_neighbours < 0) Rcpp::stop("`max_neighbours` must not be negative");
    if (request.include_self || request.running_k > 0 || !Rf_isNull(request.index_out)) {
      Rcpp::stop("A radius search leaves the row itself out and returns lists");
    }
    if (!request.exact && !request.use_graph) {
      Rcpp::stop("A radius search walks the search graph or is exact");
    }
  }
  // The row itself takes one of the k places, so k = 1 would leave no room for a neighbour.
  if (request.include_self && request.k < 2) {
    Rcpp::stop("`k` must be at least 2 when the row itself is included");
  }
}

// Works from checks to pointers: numbers, outputs, query rows, the range of rows, then the job,
// whose destination is set last. The finished job points into this object and into the request's
// progress sink, so both must outlive the search that uses it.
PreparedSearch::PreparedSearch(const SearchRequest& request, int n_ref, int n_dim,
                               bool larger_nearer) {
  check_search_numbers(request);
  if (n_ref < 1 || n_dim < 1) Rcpp::stop("Indexed reference metadata is invalid");
  // The outputs are resolved before the query arguments are looked at.
  BigMatrix* index_bm = resolve_output_bigmatrix(request.index_out, "xpIndex");
  BigMatrix* distance_bm = resolve_output_bigmatrix(request.distance_out, "xpDistance");
  uint64_t n_source = static_cast<uint64_t>(n_ref);
  if (!request.self_search) {
    queries_ = request.original_contract && Rf_isNull(request.matrix)
                   ? make_double_or_float_rows(request.source, kQueryLabel, "query")
                   : make_query_rows(request.source, request.matrix);
    if (queries_->n_cols() != static_cast<uint64_t>(n_dim)) Rcpp::stop(kQueryColumns);
    job_.rows.queries = queries_.get();
    // A list as `source` describes an FBM, which has no big.matrix pages to give back; neither has
    // an R matrix.
    if (Rf_isNull(request.matrix) && TYPEOF(request.source) != VECSXP) {
      query_pages_.reset(new BigMatrixPages(request.source));
      job_.release_query_pages = page_release(*query_pages_);
    }
    n_source = queries_->n_rows();
  }
  const bool listed = !Rf_isNull(request.rows);
  // The member holds the vector because the job points at its elements. Converting doubles makes a
  // new vector, which nothing else would keep alive.
  if (listed) rows_ = Rcpp::IntegerVector(request.rows);
  // The rows that can be searched: those of the source, or those listed.
  const uint64_t available = listed ? static_cast<uint64_t>(rows_.size()) : n_source;
  const uint64_t first = request.first;
  // With 10 rows available and `first` 4, kEveryRow becomes 6. If `first` lies beyond the end the
  // huge value is kept rather than subtracted, and the next test refuses it.
  const uint64_t n_rows = request.n_rows == SearchRequest::kEveryRow && first <= available
                              ? available - first
                              : request.n_rows;
  // Compared by subtraction because first + n_rows could wrap around. The left test runs first, so
  // the subtraction on the right cannot go below zero.
  if (first > available || n_rows > available - first) {
    Rcpp::stop(listed ? "The rows to search lie beyond `rows`"
                      : "The rows to search lie beyond the source's rows");
  }
  if (listed) {
    // Only the window to be searched is checked; entries of `rows` outside it may hold anything.
    // NA is negative as an int and fails the first test.
    for (uint64_t r = first; r < first + n_rows; ++r) {
      const int row = rows_[static_cast<R_xlen_t>(r)];
      if (row < 1 || static_cast<uint64_t>(row) > n_source) {
        Rcpp::stop("`rows` must hold row numbers from 1 to %llu",
                   static_cast<unsigned long long>(n_source));
      }
    }
    job_.rows.rows = rows_.begin();
  }
  job_.rows.first = first;
  job_.rows.n_rows = n_rows;
  job_.k = request.k;
  job_.search_k = request.search_k;
  job_.n_seeds = request.n_seeds;
  job_.use_graph = request.use_graph;
  job_.ef = request.ef;
  job_.epsilon = request.epsilon;
  job_.walk_seeds = request.walk_seeds;
  job_.include_self = request.include_self;
  job_.n_threads = request.n_threads;
  job_.block_size = request.block_size;
  // A borrowed pointer: the request keeps ownership of the sink.
  job_.progress = request.progress.get();
  if (request.advise_search_k) job_.shortfall_advice = kSearchKAdvice;
  job_.name_failed_row = request.name_failed_row;
  job_.write_short_self_rows = request.original_contract;
  job_.floor_rows = !request.original_contract;
  job_.order_rows = !request.original_contract;
  job_.hold_query_rows = !Rf_isNull(request.matrix);
  if (!Rf_isNull(request.eligible)) set_eligible(request.eligible, n_ref);
  // Exactly one destination is chosen. This stands after the job's fields are filled because the
  // row count and k are read back from it.
  if (request.radius >= 0) {
    radius_lists_.reset(new RadiusLists(n_rows));
  } else if (request.running_k > 0) {
    set_running_destination(index_bm, distance_bm, request, n_ref, larger_nearer);
  } else {
    set_destination(index_bm, distance_bm, request);
  }
}

// Turns the list into one byte per indexed row: for 5 rows, c(2, 4) gives 0 1 0 1 0 and a count of
// 2. An empty vector is accepted and makes no row eligible. The job points into `eligible_`, which
// must not be resized afterwards.
void PreparedSearch::set_eligible(SEXP eligible, int n_ref) {
  if (TYPEOF(eligible) != INTSXP) Rcpp::stop("`eligible` must be an integer vector");
  const Rcpp::IntegerVector listed(eligible);
  eligible_.assign(static_cast<size_t>(n_ref), 0);
  int previous = 0;
  for (const int row : listed) {
    // Starting from 0, the one comparison refuses zero, negatives, NA, duplicates and descending
    // numbers. Without duplicates, the list's length equals the number of bytes set.
    if (row <= previous || row > n_ref) {
      Rcpp::stop("`eligible` must hold ascending row numbers of the index, from 1 to %d", n_ref);
    }
    eligible_[static_cast<size_t>(row - 1)] = 1;
    previous = row;
  }
  job_.eligible = eligible_.data();
  job_.n_eligible = static_cast<uint64_t>(listed.size());
}

void PreparedSearch::set_destination(BigMatrix* index_bm, BigMatrix* distance_bm,
                                     const SearchRequest& request) {
  if (index_bm == nullptr) {
    r_writer_.reset(new RMatrixWriter(job_.rows.n_rows, job_.k));
    job_.writer = r_writer_.get();
    return;
  }
  // The limits are checked before a writer is built on the matrices. `exact_outputs` drives both
  // flags in opposite directions: the strict size goes with double distances only.
  check_output_bigmatrices(*index_bm, distance_bm, request.output_first, job_.rows.n_rows,
                           job_.k, request.exact_outputs, !request.exact_outputs);
  big_writer_.reset(
      new BigMatrixOutputWriter(*index_bm, distance_bm, request.output_first, job_.k));
  job_.writer = big_writer_.get();
}

void PreparedSearch::set_running_destination(BigMatrix* index_bm, BigMatrix* distance_bm,
                                             const SearchRequest& request, int n_ref,
                                             bool larger_nearer) {
  // Merging compares new distances with those already stored, so the distances cannot be optional
  // as they are for plain outputs.
  if (index_bm == nullptr || distance_bm == nullptr) {
    Rcpp::stop("Running neighbours need both `index_out` and `distance_out`");
  }
  if (request.running_k < job_.k) Rcpp::stop("`running_k` must be at least `k`");
  if (request.include_self) Rcpp::stop("Running neighbours leave the row itself out");
  // The highest number written is neighbour_offset + n_ref. With 1000 indexed rows the offset may
  // reach 2147482647; subtracting on the right keeps the test itself from overflowing.
  if (request.neighbour_offset < 0 ||
      request.neighbour_offset > std::numeric_limits<int>::max() - n_ref) {
    Rcpp::stop("`neighbour_offset` must number the index's rows within R's integers");
  }
  const uint64_t n_rows = job_.rows.n_rows;
  // The stretch of output rows to check. Without `output_rows` it is simply the rows searched,
  // placed from `output_first` on.
  uint64_t first_row = request.output_first;
  uint64_t span = n_rows;
  const int* placed = nullptr;
  if (!Rf_isNull(request.output_rows)) {
    output_rows_ = Rcpp::IntegerVector(request.output_rows);
    if (static_cast<uint64_t>(output_rows_.size()) != n_rows) {
      Rcpp::stop("`output_rows` must give an output row for every row searched");
    }
    const uint64_t n_out = static_cast<uint64_t>(index_bm->nrow());
    int lowest = std::numeric_limits<int>::max();
    int highest = 0;
    for (const int row : output_rows_) {
      if (row < 1 || static_cast<uint64_t>(row) > n_out) {
        Rcpp::stop("`output_rows` must hold row numbers of the outputs, from 1 to %llu",
                   static_cast<unsigned long long>(n_out));
      }
      lowest = std::min(lowest, row);
      highest = std::max(highest, row);
    }
    // Output rows 7, 3 and 9 give first_row 2 and span 7, covering rows 3 to 9. With no rows
    // searched, `lowest` is still the largest int, so the range is set to empty by hand.
    first_row = n_rows > 0 ? static_cast<uint64_t>(lowest - 1) : 0;
    span = n_rows > 0 ? static_cast<uint64_t>(highest - lowest + 1) : 0;
    placed = output_rows_.begin();
  }
  check_output_bigmatrices(*index_bm, distance_bm, first_row, span, request.running_k, false,
                           true);
  // `placed` points into `output_rows_`, a member so that it lives as long as the writer. It stays
  // null when the rows are written consecutively.
  const RunningNeighbours how{request.running_k, request.fresh, request.neighbour_offset,
                              larger_nearer, request.output_first, placed};
  running_writer_.reset(new RunningNeighbourWriter(*index_bm, *distance_bm, how, job_.k));
  job_.writer = running_writer_.get();
}

// Call it after the engine has filled the destination. Big.matrix outputs already hold their
// results, so only the row count is returned for them.
Rcpp::List PreparedSearch::result() const {
  if (radius_lists_) {
    const RadiusLists& lists = *radius_lists_;
    const R_xlen_t n = static_cast<R_xlen_t>(lists.index.size());
    Rcpp::List index(n);
    Rcpp::List distance(n);
    int capped = 0;
    for (R_xlen_t r = 0; r < n; ++r) {
      index[r] = Rcpp::IntegerVector(lists.index[r].begin(), lists.index[r].end());
      distance[r] = Rcpp::NumericVector(lists.distance[r].begin(), lists.distance[r].end());
      capped += lists.capped[r];
    }
    return Rcpp::List::create(Rcpp::Named("index") = index, Rcpp::Named("distance") = distance,
                              Rcpp::Named("capped") = capped);
  }
  if (r_writer_) return r_writer_->result();
  return Rcpp::List::create(Rcpp::Named("n_query") = static_cast<int>(job_.rows.n_rows));
}

// The load check comes first because the constructor is given the handle's sizes. `search` stays
// alive until the result is built, since the jobs point into it.
Rcpp::List search_handle(const AnnoyHandleBase& handle, const SearchRequest& request) {
  if (!handle.is_loaded()) Rcpp::stop("The Annoy index handle is not loaded");
  const PreparedSearch search(request, handle.n_ref(), handle.n_dim(),
                              handle.metric().larger_is_nearer());
  // Asked before `exact`, because a radius search may be exact too; the job then carries that
  // choice on.
  if (search.radius_lists() != nullptr) {
    RadiusJob job;
    job.search = &search.job();
    job.radius = request.radius;
    job.max_neighbours = request.max_neighbours;
    job.exact = request.exact;
    job.lists = search.radius_lists();
    search_index_within(handle, job);
  } else if (request.exact) {
    search_index_exactly(handle, search.job());
  } else {
    search_index(handle, search.job());
  }
  return search.result();
}

// The rows of `reference` take the place of an index: their counts stand in for n_ref and n_dim,
// so the same preparation and checks apply.
Rcpp::List search_matrix_exactly(SEXP reference, const Metric& metric,
                                 const SearchRequest& request) {
  if (!request.exact || request.radius >= 0) {
    Rcpp::stop("A search without an index finds the exact k nearest neighbours");
  }
  const std::unique_ptr<RowSource> rows = make_rows(reference, kReferenceLabel, "x");
  // Must precede the casts to int below, which would otherwise cut large counts to wrong sizes.
  if (rows->n_rows() > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      rows->n_cols() > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    Rcpp::stop("`x` has more rows or columns than R's integers number");
  }
  rows->limit_values(metric, true);
  const PreparedSearch search(request, static_cast<int>(rows->n_rows()),
                              static_cast<int>(rows->n_cols()), metric.larger_is_nearer());
  // A copy, because the prepared job is read-only and the release of the reference's pages is
  // known only here.
  SearchJob job = search.job();
  // Declared outside the branch: the release function refers to the object until the search has
  // finished.
  std::unique_ptr<BigMatrixPages> pages;
  if (TYPEOF(reference) != VECSXP) {
    pages.reset(new BigMatrixPages(reference));
    job.release_reference_pages = page_release(*pages);
  }
  search_rows_exactly(metric, *rows, job);
  return search.result();
}

}  // namespace torvinex
