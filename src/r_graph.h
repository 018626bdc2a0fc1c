// The search graph routine: builds the search graph of a loaded index in one
// call and writes it to a new file.
#ifndef TORVINEX_R_GRAPH_H
#define TORVINEX_R_GRAPH_H

#include <Rcpp.h>

#include <string>

namespace torvinex {

// What the search graph is built from and how.
struct GraphSettings {
  int k;           // neighbours of every item in the forest's k-NN graph
  int search_k;    // the forest's effort for it
  int block_size;  // items a thread searches at a time
  int max_rounds;  // of the refinement, with its delta, rho and seed
  double delta;
  double rho;
  int seed;
  int degree;  // the most neighbours an item keeps in the search graph
  int n_threads;
};

// Where the refined k-NN lists go besides the search graph: rows
// first_row + 1 .. first_row + n of big.matrix outputs of at most k columns
// (the nearest of each list, numbered as the index's items from 1), as for
// an index over those rows of a larger matrix; `distance_out` NULL for no
// distances. A NULL `index_out` asks for none.
struct KnnListsOut {
  SEXP index_out;
  SEXP distance_out;
  uint64_t first_row;
};

// The routine body: the forest's k nearest neighbours of every item of the
// index loaded by the handle `index`, refined, then pruned into the search
// graph, written to the new file `path` bound to the index's `fingerprint`.
// The k-NN graph stays in one row-major block of C++ memory throughout, and
// is released once the search graph's lists are pruned from it; before
// that, its lists go to `knn_lists`. Calls `progress(stage, done, total)` with
// the search's rows and the refinement's rounds unless it is NULL. Returns
// list(n_edges, max_degree).
Rcpp::List build_search_graph_file(SEXP index, const GraphSettings& settings,
                                   const std::string& path, const std::string& fingerprint,
                                   const KnnListsOut& knn_lists, SEXP progress);

}  // namespace torvinex

#endif  // TORVINEX_R_GRAPH_H
