// The build routine's R side.
#include "r_build.h"

#include "annoy/handle.h"
#include "r_matrix_access.h"

#include <memory>

namespace torvinex {

Rcpp::List build_index(SEXP x, const Metric& metric, const BuildJob& job) {
  check_build_arguments(job.n_trees, job.block_size);
  check_not_loaded_by_handle(job.path);
  const std::unique_ptr<RowSource> rows = make_rows(x, kReferenceLabel, "x");
  // With a RowSource as first argument this picks the engine's overload, so the function does not
  // call itself. The job's raw progress pointer must stay valid until it returns.
  const BuiltIndex built = build_index(*rows, metric, job);
  return Rcpp::List::create(Rcpp::Named("n_ref") = built.n_ref,
                            Rcpp::Named("n_dim") = built.n_dim);
}

}  // namespace torvinex
