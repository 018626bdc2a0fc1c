// One search call, prepared on the R thread from a routine's arguments:
// where its rows come from, where its results go and how its progress is
// shown. Preparing checks every argument that memory safety depends on, so
// the search itself touches nothing it has not checked.
#ifndef TORVINEX_SEARCH_CALL_H
#define TORVINEX_SEARCH_CALL_H

#include "progress.h"
#include "search.h"

#include <memory>

namespace torvinex {

// The arguments of the row-set search routine (see its R caller).
struct RowSearchArguments {
  SEXP xpQuery;
  SEXP query;
  SEXP rows;
  int first;
  int n_rows;
  int output_first;
  int k;
  int search_k;
  bool use_graph;
  int ef;
  SEXP xpIndex;
  SEXP xpDistance;
  bool include_self;
  bool cosine;
  int n_threads;
  int block_size;
  SEXP progress;
};

class PreparedSearch {
 public:
  // The form of the two original search routines: every query row, or every
  // indexed item when `self_search`, into new R matrices or into big.matrix
  // outputs of exactly n_query x k; one thread; a line per block when
  // `verbose`.
  static PreparedSearch for_routine(int n_ref, int n_dim, bool self_search, SEXP xpQuery,
                                    SEXP query, int k, int search_k, SEXP xpIndex,
                                    SEXP xpDistance, int block_size, bool verbose);
  // A range of the rows (or of a set of rows) of one source, on n_threads
  // threads, into new R matrices or into big.matrix outputs at an offset.
  static PreparedSearch for_rows(const RowSearchArguments& arguments, int n_ref, int n_dim);

  const SearchJob& job() const { return job_; }
  // The list handed back to R: the matrices and n_query, or n_query alone.
  Rcpp::List result() const;

 private:
  PreparedSearch() = default;
  void set_destination(SEXP xpIndex, SEXP xpDistance, uint64_t output_first, bool exact_rows,
                       bool allow_float);

  std::unique_ptr<QueryProvider> queries_;
  Rcpp::IntegerVector rows_;
  std::unique_ptr<RMatrixWriter> r_writer_;
  std::unique_ptr<BigMatrixOutputWriter> big_writer_;
  std::unique_ptr<ProgressSink> progress_;
  SearchJob job_;
};

}  // namespace torvinex

#endif  // TORVINEX_SEARCH_CALL_H
