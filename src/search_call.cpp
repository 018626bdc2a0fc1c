/*
 * Turns the arguments of an R call into a search job that is ready to run. One entry point covers
 * a whole source with outputs of exactly matching shape, the other a range of rows with outputs at
 * an offset. The prepared object owns the query provider, row numbers, writer and progress sink,
 * while the job only borrows pointers to them, so the object must outlive every use of its job.
 */
#include "search_call.h"

namespace torvinex {
namespace {

constexpr const char* kQueryColumns =
    "`query` must have the same number of columns as the indexed reference matrix";

// Callers reject n_dim below 1 first, so the cast to unsigned cannot turn a negative value into a
// huge one.
void check_dimension(const QueryProvider& queries, int n_dim) {
  if (queries.n_cols() != static_cast<uint64_t>(n_dim)) Rcpp::stop(kQueryColumns);
}

}  // namespace

// Reads the row count and k from job_, so both must be set before the call; they size the R
// matrices and drive the shape checks.
void PreparedSearch::set_destination(SEXP xpIndex, SEXP xpDistance, uint64_t output_first,
                                     bool exact_rows, bool allow_float) {
  BigMatrix* index_bm = resolve_output_bigmatrix(xpIndex, "xpIndex");
  BigMatrix* distance_bm = resolve_output_bigmatrix(xpDistance, "xpDistance");
  const uint64_t n_rows = job_.rows.n_rows;
  // The index output alone decides the destination: without it, results go to R matrices whatever
  // xpDistance holds.
  if (index_bm == nullptr) {
    r_writer_.reset(new RMatrixWriter(n_rows, job_.k));
    job_.writer = r_writer_.get();
    return;
  }
  check_output_bigmatrices(*index_bm, distance_bm, output_first, n_rows, job_.k, exact_rows,
                           allow_float);
  big_writer_.reset(new BigMatrixOutputWriter(*index_bm, distance_bm, output_first, job_.k));
  job_.writer = big_writer_.get();
}

PreparedSearch PreparedSearch::for_routine(int n_ref, int n_dim, bool self_search, SEXP xpQuery,
                                           SEXP query, int k, int search_k, SEXP xpIndex,
                                           SEXP xpDistance, int block_size, bool verbose) {
  check_search_request(k, block_size, self_search);
  if (n_ref < 1 || n_dim < 1) Rcpp::stop("Indexed reference metadata is invalid");
  // The pointers are discarded here and resolved again in set_destination; an error in resolving
  // them thus comes before any work on the queries.
  resolve_output_bigmatrix(xpIndex, "xpIndex");
  resolve_output_bigmatrix(xpDistance, "xpDistance");
  PreparedSearch search;
  search.job_.rows.n_rows = static_cast<uint64_t>(n_ref);
  if (!self_search) {
    search.queries_ = make_query_provider(xpQuery, query);
    check_dimension(*search.queries_, n_dim);
    search.job_.rows.queries = search.queries_.get();
    search.job_.rows.n_rows = search.queries_->n_rows();
  }
  search.job_.k = k;
  search.job_.search_k = search_k;
  search.job_.block_size = block_size;
  search.set_destination(xpIndex, xpDistance, 0, true, false);
  if (verbose) {
    search.progress_.reset(
        new BlockLinePrinter("Searching Annoy index: block %zu/%zu (%zu queries)\n"));
    search.job_.progress = search.progress_.get();
  }
  return search;
}

PreparedSearch PreparedSearch::for_rows(const RowSearchArguments& arguments, int n_ref,
                                        int n_dim) {
  // A search of the indexed rows is recognised by the absence of both query arguments, not by a
  // flag.
  const bool self_search = Rf_isNull(arguments.xpQuery) && Rf_isNull(arguments.query);
  check_search_request(arguments.k, arguments.block_size, self_search);
  if (arguments.n_threads < 1) Rcpp::stop("`n_threads` must be at least 1");
  if (arguments.include_self && !self_search) {
    Rcpp::stop("`include_self` needs a search of the indexed rows");
  }
  if (arguments.include_self && arguments.k < 2) {
    Rcpp::stop("`k` must be at least 2 when the row itself is included");
  }
  if (n_ref < 1 || n_dim < 1) Rcpp::stop("Indexed reference metadata is invalid");
  PreparedSearch search;
  uint64_t n_source = static_cast<uint64_t>(n_ref);
  if (!self_search) {
    search.queries_ = make_query_provider(arguments.xpQuery, arguments.query);
    check_dimension(*search.queries_, n_dim);
    search.job_.rows.queries = search.queries_.get();
    n_source = search.queries_->n_rows();
  }
  // Must come before the casts below, which would turn -1 into a huge unsigned number. R's integer
  // NA is negative too and is refused here.
  if (arguments.first < 0 || arguments.n_rows < 0 || arguments.output_first < 0) {
    Rcpp::stop("`first`, `n_rows` and `output_first` must not be negative");
  }
  const uint64_t first = static_cast<uint64_t>(arguments.first);
  const uint64_t n_rows = static_cast<uint64_t>(arguments.n_rows);
  if (Rf_isNull(arguments.rows)) {
    // The sum is taken in 64 bits, so two large ints cannot overflow it. With 100 source rows,
    // first = 90 and n_rows = 10 just fit; first = 91 does not.
    if (first + n_rows > n_source) Rcpp::stop("The rows to search lie beyond the source's rows");
  } else {
    // Rcpp converts a vector of another numeric type to a new integer vector, so rows_ must hold
    // the result for as long as the job points into it.
    search.rows_ = Rcpp::IntegerVector(arguments.rows);
    if (first + n_rows > static_cast<uint64_t>(search.rows_.size())) {
      Rcpp::stop("The rows to search lie beyond `rows`");
    }
    // Only the entries inside the requested range are checked, so the job must not read `rows`
    // outside it. Entries are 1-based, and NA fails the `row < 1` test.
    for (uint64_t r = first; r < first + n_rows; ++r) {
      const int row = search.rows_[static_cast<R_xlen_t>(r)];
      if (row < 1 || static_cast<uint64_t>(row) > n_source) {
        Rcpp::stop("`rows` must hold row numbers from 1 to %llu",
                   static_cast<unsigned long long>(n_source));
      }
    }
    search.job_.rows.rows = search.rows_.begin();
  }
  search.job_.rows.first = first;
  search.job_.rows.n_rows = n_rows;
  search.job_.k = arguments.k;
  search.job_.search_k = arguments.search_k;
  search.job_.use_graph = arguments.use_graph;
  search.job_.ef = arguments.ef;
  search.job_.include_self = arguments.include_self;
  search.job_.cosine = arguments.cosine;
  search.job_.name_failing_row = true;
  search.job_.n_threads = arguments.n_threads;
  search.job_.block_size = arguments.block_size;
  // Unlike for_routine, this accepts outputs with spare rows, written from output_first on, and
  // distances stored as floats.
  search.set_destination(arguments.xpIndex, arguments.xpDistance,
                         static_cast<uint64_t>(arguments.output_first), false, true);
  search.progress_ = make_progress_callback(arguments.progress);
  search.job_.progress = search.progress_.get();
  return search;
}

// Results sent to a big.matrix are already in the caller's hands, so only the number of rows
// searched is returned for them.
Rcpp::List PreparedSearch::result() const {
  if (r_writer_) return r_writer_->result();
  return Rcpp::List::create(Rcpp::Named("n_query") = static_cast<int>(job_.rows.n_rows));
}

}  // namespace torvinex
