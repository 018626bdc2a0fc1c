// The build routine's R side: the reference rows behind R's `x`, and the
// built index's numbers as R's list.
#ifndef TORVINEX_R_BUILD_H
#define TORVINEX_R_BUILD_H

#include "annoy/index_build.h"
#include "r_errors.h"

namespace torvinex {

// Builds the index of `metric` over the rows of `x` (a big.matrix or an
// FBM's description) at the job's path, after the checks that need no file.
// Returns list(n_ref, n_dim).
Rcpp::List build_index(SEXP x, const Metric& metric, const BuildJob& job);

}  // namespace torvinex

#endif  // TORVINEX_R_BUILD_H
