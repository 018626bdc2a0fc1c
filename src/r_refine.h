// The refinement routine: the glue between R and the refinement of refine.h.
#ifndef TORVINEX_R_REFINE_H
#define TORVINEX_R_REFINE_H

#include "engine/refine.h"

#include <Rcpp.h>

namespace torvinex {

// Refuses settings that give no meaningful refinement.
void check_refine_settings(const RefineSettings& settings);


// The routine body: refines the graph of `index_matrix` (or of the big.matrix
// `xpIndex`, writing distances into `xpDistance`) with the index loaded by the
// handle `index`, its distances reported as the handle's metric's, and
// calls `progress("rounds", round, max_rounds)` after each round unless it is
// NULL. With a `leaf_size` (0 for none) the graph's items are not read: the
// refinement starts from the leaves of the index's forest, cut into parts of
// at most `leaf_size` items, and writes the outputs, or new R matrices of
// `k` columns when `index_matrix` and `xpIndex` are NULL.
Rcpp::List cpp_annoy_refine_graph(SEXP index, SEXP xpIndex, SEXP xpDistance, SEXP index_matrix,
                                  int k, int leaf_size, int max_rounds, double delta, double rho,
                                  int seed, int n_threads, SEXP progress);

}  // namespace torvinex

#endif  // TORVINEX_R_REFINE_H
