// Entry point of the shared library: the routine table, the .Call wrappers
// with their exception barrier, the progress line printer and the index
// library's diagnostic sink.
#include "file_lock.h"
#include "index.h"
#include "index_file.h"
#include "index_pair.h"
#include "refine_routine.h"
#include "search_call.h"
#include "torvinex.h"

#include <R_ext/Rdynload.h>

// Drops the text: neither the format nor its arguments are read, and the cast to void only quiets
// the unused-parameter warning. It is defined at global scope, outside torvinex, so its linked
// name carries no namespace.
void rcpp_annoy_printer(const char* format, ...) { (void)format; }

namespace torvinex {
namespace {

// Packs the arguments of one progress line, because R_ToplevelExec() hands its callback a single
// void pointer. The format is held as a pointer, not copied, so the text must outlive the call.
struct ProgressLine {
  const char* format;
  size_t block;
  size_t n_blocks;
  size_t rows;
};

void print_progress_callback(void* data) {
  const ProgressLine* line = static_cast<const ProgressLine*>(data);
  // The format comes from the caller, so the compiler cannot check it here: it must take three
  // size_t values, in the order block, number of blocks, rows.
  Rprintf(line->format, line->block, line->n_blocks, line->rows);
}

}  // namespace

// Prints through R_ToplevelExec() because Rprintf() can end in an R jump, which would skip the
// destructors of the C++ frames above. The jump stops at the top-level context and goes on as an
// exception, as in poll_user_interrupt(). It calls R's API, so it belongs on the R thread.
void print_progress_line(const char* format, size_t block, size_t n_blocks, size_t rows) {
  // A local is enough, since R_ToplevelExec() runs the callback before it returns and the pointer
  // is not used afterwards.
  ProgressLine line{format, block, n_blocks, rows};
  // A false result means that the callback was left by a jump. An R error raised while printing
  // gives the same result as an interrupt, so both go on as an interrupt.
  if (!R_ToplevelExec(print_progress_callback, &line)) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace torvinex

// Each wrapper converts its arguments with Rcpp, calls the body and turns any
// exception into an R error (or an interrupt back into R's interrupt).
extern "C" {

// The wrappers that follow keep to this shape. Arguments are matched by position only, both from R
// to this signature and from here to the body, so a change of order has to be made in the R call,
// here and in the body together.
SEXP _torvinex_cpp_annoy_build_bigmatrix(SEXP xSEXP, SEXP metricSEXP, SEXP pathSEXP,
                                         SEXP n_treesSEXP, SEXP seedSEXP, SEXP use_seedSEXP,
                                         SEXP n_threadsSEXP, SEXP block_sizeSEXP,
                                         SEXP verboseSEXP) {
  // Opens the try block that END_RCPP closes. Conversions and the body must stay between the two,
  // because a C++ exception must not leave a routine that R called through its C interface.
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  // Loads R's random number state here and writes it back on leaving, also when an exception
  // unwinds. It is declared after the result object and so destroyed before it: writing the state
  // back allocates, and the result must still be protected from the garbage collector then.
  Rcpp::RNGScope rcpp_rngScope_gen;
  // A parameter of type SEXP is handed on as it came, so checking what it holds is left to the
  // body.
  Rcpp::traits::input_parameter<SEXP>::type x(xSEXP);
  // This only keeps the SEXP. The conversion to int runs when the value is passed to the body
  // below, so a value that cannot be converted, such as a vector of length two, fails at that call
  // and not here.
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type n_trees(n_treesSEXP);
  Rcpp::traits::input_parameter<int>::type seed(seedSEXP);
  Rcpp::traits::input_parameter<bool>::type use_seed(use_seedSEXP);
  Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
  Rcpp::traits::input_parameter<int>::type block_size(block_sizeSEXP);
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  // C++ leaves the order in which arguments are evaluated open, so when several cannot be
  // converted, which one the error names is not fixed.
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_build_bigmatrix(
      x, metric, path, n_trees, seed, use_seed, n_threads, block_size, verbose));
  return rcpp_result_gen;
  // Catches what was thrown after the locals above have been destroyed, and only then raises the R
  // condition, so R's jump skips no destructor of theirs.
  END_RCPP
}

// n_ref comes before n_dim here. Both are plain integers, so swapping them would compile without a
// warning.
SEXP _torvinex_cpp_annoy_open_index(SEXP metricSEXP, SEXP pathSEXP, SEXP n_refSEXP,
                                    SEXP n_dimSEXP, SEXP prefaultSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type n_ref(n_refSEXP);
  Rcpp::traits::input_parameter<int>::type n_dim(n_dimSEXP);
  Rcpp::traits::input_parameter<bool>::type prefault(prefaultSEXP);
  rcpp_result_gen =
      Rcpp::wrap(torvinex::cpp_annoy_open_index(metric, path, n_ref, n_dim, prefault));
  return rcpp_result_gen;
  END_RCPP
}

// The index goes to the body unconverted, so an object that is no index is not caught in this
// wrapper.
SEXP _torvinex_cpp_annoy_is_loaded(SEXP indexSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<SEXP>::type index(indexSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_is_loaded(index));
  return rcpp_result_gen;
  END_RCPP
}

// Passes the R object itself and not a copy of what it points to, so the body works on the same
// external object that R holds.
SEXP _torvinex_cpp_annoy_close_index(SEXP indexSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<SEXP>::type index(indexSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_close_index(index));
  return rcpp_result_gen;
  END_RCPP
}

// Takes the arguments of _torvinex_cpp_annoy_search() from self_search onwards, without prefault,
// and an index in place of metric, path, n_ref and n_dim. Both query arguments, xpQuery and query,
// are passed on untouched; this wrapper does not choose between them.
SEXP _torvinex_cpp_annoy_handle_search(SEXP indexSEXP, SEXP self_searchSEXP, SEXP xpQuerySEXP,
                                       SEXP querySEXP, SEXP kSEXP, SEXP search_kSEXP,
                                       SEXP xpIndexSEXP, SEXP xpDistanceSEXP,
                                       SEXP block_sizeSEXP, SEXP verboseSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<SEXP>::type index(indexSEXP);
  Rcpp::traits::input_parameter<bool>::type self_search(self_searchSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpQuery(xpQuerySEXP);
  Rcpp::traits::input_parameter<SEXP>::type query(querySEXP);
  Rcpp::traits::input_parameter<int>::type k(kSEXP);
  Rcpp::traits::input_parameter<int>::type search_k(search_kSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpIndex(xpIndexSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpDistance(xpDistanceSEXP);
  Rcpp::traits::input_parameter<int>::type block_size(block_sizeSEXP);
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_handle_search(
      index, self_search, xpQuery, query, k, search_k, xpIndex, xpDistance, block_size, verbose));
  return rcpp_result_gen;
  END_RCPP
}

// Names the index by its file, with metric, n_ref and n_dim, where the handle search takes an open
// index. prefault sits between xpDistance and block_size, so the tails of the two argument lists
// differ by one place.
SEXP _torvinex_cpp_annoy_search(SEXP metricSEXP, SEXP pathSEXP, SEXP n_refSEXP, SEXP n_dimSEXP,
                                SEXP self_searchSEXP, SEXP xpQuerySEXP, SEXP querySEXP,
                                SEXP kSEXP, SEXP search_kSEXP, SEXP xpIndexSEXP,
                                SEXP xpDistanceSEXP, SEXP prefaultSEXP, SEXP block_sizeSEXP,
                                SEXP verboseSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type n_ref(n_refSEXP);
  Rcpp::traits::input_parameter<int>::type n_dim(n_dimSEXP);
  Rcpp::traits::input_parameter<bool>::type self_search(self_searchSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpQuery(xpQuerySEXP);
  Rcpp::traits::input_parameter<SEXP>::type query(querySEXP);
  Rcpp::traits::input_parameter<int>::type k(kSEXP);
  Rcpp::traits::input_parameter<int>::type search_k(search_kSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpIndex(xpIndexSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpDistance(xpDistanceSEXP);
  Rcpp::traits::input_parameter<bool>::type prefault(prefaultSEXP);
  Rcpp::traits::input_parameter<int>::type block_size(block_sizeSEXP);
  Rcpp::traits::input_parameter<bool>::type verbose(verboseSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_search(
      metric, path, n_ref, n_dim, self_search, xpQuery, query, k, search_k, xpIndex, xpDistance,
      prefault, block_size, verbose));
  return rcpp_result_gen;
  END_RCPP
}

// Unlike the bigmatrix build above, this one has no use_seed flag, so a seed must be passed in
// every call, and it takes a progress object where the other takes a verbose flag.
SEXP _torvinex_cpp_annoy_build_index(SEXP xSEXP, SEXP metricSEXP, SEXP pathSEXP, SEXP n_treesSEXP,
                                     SEXP seedSEXP, SEXP n_threadsSEXP, SEXP block_sizeSEXP,
                                     SEXP progressSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<SEXP>::type x(xSEXP);
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type n_trees(n_treesSEXP);
  Rcpp::traits::input_parameter<int>::type seed(seedSEXP);
  Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
  Rcpp::traits::input_parameter<int>::type block_size(block_sizeSEXP);
  // progressSEXP goes in directly, which has the same effect as an input_parameter of type SEXP.
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_build_index(
      x, metric, path, n_trees, seed, n_threads, block_size, progressSEXP));
  return rcpp_result_gen;
  END_RCPP
}

// There is no RNGScope here, so R's random number state is neither loaded nor saved, and the body
// must not draw from R's generator. n_dim comes before n_ref, the reverse of the open, search and
// identity wrappers; both are integers, so the compiler would not notice a swap.
SEXP _torvinex_cpp_index_fingerprint(SEXP pathSEXP, SEXP metricSEXP, SEXP n_dimSEXP,
                                     SEXP n_refSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<int>::type n_dim(n_dimSEXP);
  Rcpp::traits::input_parameter<int>::type n_ref(n_refSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::index_fingerprint(path, metric, n_dim, n_ref));
  return rcpp_result_gen;
  END_RCPP
}

// Begins with the five arguments of _torvinex_cpp_annoy_open_index() in the same order and adds
// two strings. Fingerprint and checksum have the same type, so only their position tells them
// apart.
SEXP _torvinex_cpp_annoy_open_recorded(SEXP metricSEXP, SEXP pathSEXP, SEXP n_refSEXP,
                                       SEXP n_dimSEXP, SEXP prefaultSEXP, SEXP fingerprintSEXP,
                                       SEXP checksumSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type n_ref(n_refSEXP);
  Rcpp::traits::input_parameter<int>::type n_dim(n_dimSEXP);
  Rcpp::traits::input_parameter<bool>::type prefault(prefaultSEXP);
  Rcpp::traits::input_parameter<std::string>::type fingerprint(fingerprintSEXP);
  Rcpp::traits::input_parameter<std::string>::type checksum(checksumSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_open_recorded(
      metric, path, n_ref, n_dim, prefault, fingerprint, checksum));
  return rcpp_result_gen;
  END_RCPP
}

// Here n_ref comes before n_dim, while _torvinex_cpp_index_fingerprint() takes them the other way
// round. Copying a call from one to the other would swap the item count and the dimension without
// an error from the compiler.
SEXP _torvinex_cpp_index_identity(SEXP pathSEXP, SEXP metricSEXP, SEXP n_refSEXP,
                                  SEXP n_dimSEXP, SEXP fingerprintSEXP, SEXP againSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<int>::type n_ref(n_refSEXP);
  Rcpp::traits::input_parameter<int>::type n_dim(n_dimSEXP);
  Rcpp::traits::input_parameter<std::string>::type fingerprint(fingerprintSEXP);
  Rcpp::traits::input_parameter<bool>::type again(againSEXP);
  rcpp_result_gen = Rcpp::wrap(
      torvinex::cpp_index_identity(path, metric, n_ref, n_dim, fingerprint, again));
  return rcpp_result_gen;
  END_RCPP
}

// Gathers all arguments but the index into one RowSearchArguments, so the body takes two
// parameters in place of eighteen.
SEXP _torvinex_cpp_annoy_search_rows(SEXP indexSEXP, SEXP xpQuerySEXP, SEXP querySEXP,
                                     SEXP rowsSEXP, SEXP firstSEXP, SEXP n_rowsSEXP,
                                     SEXP output_firstSEXP, SEXP kSEXP, SEXP search_kSEXP,
                                     SEXP use_graphSEXP, SEXP efSEXP, SEXP xpIndexSEXP, SEXP xpDistanceSEXP,
                                     SEXP include_selfSEXP, SEXP cosineSEXP,
                                     SEXP n_threadsSEXP, SEXP block_sizeSEXP,
                                     SEXP progressSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  // The values fill the struct's members by position, so this list must follow the order in which
  // they are declared; first, n_rows and output_first are neighbouring integers that could trade
  // places unnoticed. Unlike input_parameter, Rcpp::as converts at once, and a braced list is
  // evaluated from left to right, so the first argument that cannot be converted is the one
  // reported.
  torvinex::RowSearchArguments arguments{
      xpQuerySEXP,
      querySEXP,
      rowsSEXP,
      Rcpp::as<int>(firstSEXP),
      Rcpp::as<int>(n_rowsSEXP),
      Rcpp::as<int>(output_firstSEXP),
      Rcpp::as<int>(kSEXP),
      Rcpp::as<int>(search_kSEXP),
      Rcpp::as<bool>(use_graphSEXP),
      Rcpp::as<int>(efSEXP),
      xpIndexSEXP,
      xpDistanceSEXP,
      Rcpp::as<bool>(include_selfSEXP),
      Rcpp::as<bool>(cosineSEXP),
      Rcpp::as<int>(n_threadsSEXP),
      Rcpp::as<int>(block_sizeSEXP),
      progressSEXP};
  // The R objects in the struct need no protection of their own here, because R keeps the
  // arguments of a .Call alive until the routine returns.
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_search_rows(indexSEXP, arguments));
  return rcpp_result_gen;
  END_RCPP
}

// Draws no random numbers through R and so has no RNGScope. The list that the body returns is held
// by the result object until it is handed to R.
SEXP _torvinex_cpp_inspect_index_file(SEXP pathSEXP, SEXP metricSEXP, SEXP n_dimSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<int>::type metric(metricSEXP);
  Rcpp::traits::input_parameter<int>::type n_dim(n_dimSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_inspect_index_file(path, metric, n_dim));
  return rcpp_result_gen;
  END_RCPP
}

// The three matrix arguments reach the body unconverted. delta and rho are neighbouring doubles,
// and max_rounds, seed and n_threads are all integers, so their order has to be kept with care.
SEXP _torvinex_cpp_annoy_refine_graph(SEXP indexSEXP, SEXP xpIndexSEXP, SEXP xpDistanceSEXP,
                                      SEXP index_matrixSEXP, SEXP max_roundsSEXP,
                                      SEXP deltaSEXP, SEXP rhoSEXP, SEXP seedSEXP,
                                      SEXP n_threadsSEXP, SEXP cosineSEXP, SEXP progressSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<SEXP>::type index(indexSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpIndex(xpIndexSEXP);
  Rcpp::traits::input_parameter<SEXP>::type xpDistance(xpDistanceSEXP);
  Rcpp::traits::input_parameter<SEXP>::type index_matrix(index_matrixSEXP);
  Rcpp::traits::input_parameter<int>::type max_rounds(max_roundsSEXP);
  Rcpp::traits::input_parameter<double>::type delta(deltaSEXP);
  Rcpp::traits::input_parameter<double>::type rho(rhoSEXP);
  Rcpp::traits::input_parameter<int>::type seed(seedSEXP);
  Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
  Rcpp::traits::input_parameter<bool>::type cosine(cosineSEXP);
  Rcpp::traits::input_parameter<SEXP>::type progress(progressSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_refine_graph(
      index, xpIndex, xpDistance, index_matrix, max_rounds, delta, rho, seed, n_threads, cosine,
      progress));
  return rcpp_result_gen;
  END_RCPP
}

// Path and fingerprint are both strings: the path goes first, as in the graph build below.
SEXP _torvinex_cpp_annoy_attach_graph(SEXP indexSEXP, SEXP pathSEXP, SEXP fingerprintSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<std::string>::type fingerprint(fingerprintSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_attach_graph(indexSEXP, path, fingerprint));
  return rcpp_result_gen;
  END_RCPP
}

// The index and knn go in as raw R objects, and only the four arguments that follow are converted.
// No R random number state is available to the body.
SEXP _torvinex_cpp_annoy_build_graph(SEXP indexSEXP, SEXP knnSEXP, SEXP degreeSEXP,
                                     SEXP n_threadsSEXP, SEXP pathSEXP, SEXP fingerprintSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<int>::type degree(degreeSEXP);
  Rcpp::traits::input_parameter<int>::type n_threads(n_threadsSEXP);
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<std::string>::type fingerprint(fingerprintSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_annoy_build_graph(indexSEXP, knnSEXP, degree,
                                                               n_threads, path, fingerprint));
  return rcpp_result_gen;
  END_RCPP
}

// The result object keeps the returned value protected until R receives it, which matters if the
// value is an object whose finalizer acts when it is collected.
SEXP _torvinex_cpp_lock_file(SEXP pathSEXP, SEXP exclusiveSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<bool>::type exclusive(exclusiveSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_lock_file(path, exclusive));
  return rcpp_result_gen;
  END_RCPP
}

// The lock is passed on as the R object itself, so the body can act on the object that R still
// holds. Inside this wrapper the local name remove hides the C library function of that name.
SEXP _torvinex_cpp_unlock_file(SEXP lockSEXP, SEXP pathSEXP, SEXP removeSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<SEXP>::type lock(lockSEXP);
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<bool>::type remove(removeSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_unlock_file(lock, path, remove));
  return rcpp_result_gen;
  END_RCPP
}

SEXP _torvinex_cpp_file_checksum(SEXP pathSEXP, SEXP againSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<bool>::type again(againSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_file_checksum(path, again));
  return rcpp_result_gen;
  END_RCPP
}

// Returns NULL on success and reports failure only as an R error. R_NilValue is a permanent R
// object, so no result object is needed to protect it.
SEXP _torvinex_cpp_write_new_file(SEXP pathSEXP, SEXP textSEXP) {
  BEGIN_RCPP
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  Rcpp::traits::input_parameter<std::string>::type text(textSEXP);
  torvinex::cpp_write_new_file(path, text);
  return R_NilValue;
  END_RCPP
}

// The source comes first and the target second. Both are strings, so a swapped call would compile
// and name the wrong file as the one to replace.
SEXP _torvinex_cpp_replace_file(SEXP fromSEXP, SEXP toSEXP) {
  BEGIN_RCPP
  Rcpp::traits::input_parameter<std::string>::type from(fromSEXP);
  Rcpp::traits::input_parameter<std::string>::type to(toSEXP);
  torvinex::cpp_replace_file(from, to);
  return R_NilValue;
  END_RCPP
}

// Five strings told apart by position alone: the two temporary files first, index before record,
// then the two final paths in the same order, then the backup. A mistake in this order would be
// caught neither by the compiler nor by the conversions.
SEXP _torvinex_cpp_commit_index(SEXP index_tempSEXP, SEXP record_tempSEXP, SEXP index_pathSEXP,
                                SEXP record_pathSEXP, SEXP backupSEXP) {
  BEGIN_RCPP
  Rcpp::traits::input_parameter<std::string>::type index_temp(index_tempSEXP);
  Rcpp::traits::input_parameter<std::string>::type record_temp(record_tempSEXP);
  Rcpp::traits::input_parameter<std::string>::type index_path(index_pathSEXP);
  Rcpp::traits::input_parameter<std::string>::type record_path(record_pathSEXP);
  Rcpp::traits::input_parameter<std::string>::type backup(backupSEXP);
  torvinex::cpp_commit_index(index_temp, record_temp, index_path, record_path, backup);
  return R_NilValue;
  END_RCPP
}

SEXP _torvinex_cpp_read_record_file(SEXP pathSEXP, SEXP max_bytesSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<std::string>::type path(pathSEXP);
  // A double can carry a limit above 2147483647, where an R integer ends, and holds whole numbers
  // exactly up to 2^53.
  Rcpp::traits::input_parameter<double>::type max_bytes(max_bytesSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_read_record_file(path, max_bytes));
  return rcpp_result_gen;
  END_RCPP
}

// The process number must fit an int, as R's own integers do; the conversion takes a vector of
// length one.
SEXP _torvinex_cpp_process_alive(SEXP pidSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<int>::type pid(pidSEXP);
  rcpp_result_gen = Rcpp::wrap(torvinex::cpp_process_alive(pid));
  return rcpp_result_gen;
  END_RCPP
}

// Each row gives the name R looks up, the routine's address and its number of arguments. The cast
// to DL_FUNC hides the signature from the compiler, so the number must be kept equal to the
// parameter count by hand: _torvinex_cpp_annoy_search_rows() has 18 parameters and 18 in its row.
// R compares the number with the arguments of a .Call and refuses a mismatch. The row of nulls
// marks the end, since no length is passed.
static const R_CallMethodDef call_entries[] = {
    {"_torvinex_cpp_annoy_build_bigmatrix", (DL_FUNC)&_torvinex_cpp_annoy_build_bigmatrix, 9},
    {"_torvinex_cpp_annoy_open_index", (DL_FUNC)&_torvinex_cpp_annoy_open_index, 5},
    {"_torvinex_cpp_annoy_is_loaded", (DL_FUNC)&_torvinex_cpp_annoy_is_loaded, 1},
    {"_torvinex_cpp_annoy_close_index", (DL_FUNC)&_torvinex_cpp_annoy_close_index, 1},
    {"_torvinex_cpp_annoy_handle_search", (DL_FUNC)&_torvinex_cpp_annoy_handle_search, 10},
    {"_torvinex_cpp_annoy_search", (DL_FUNC)&_torvinex_cpp_annoy_search, 14},
    {"_torvinex_cpp_annoy_build_index", (DL_FUNC)&_torvinex_cpp_annoy_build_index, 8},
    {"_torvinex_cpp_annoy_search_rows", (DL_FUNC)&_torvinex_cpp_annoy_search_rows, 18},
    {"_torvinex_cpp_annoy_attach_graph", (DL_FUNC)&_torvinex_cpp_annoy_attach_graph, 3},
    {"_torvinex_cpp_annoy_build_graph", (DL_FUNC)&_torvinex_cpp_annoy_build_graph, 6},
    {"_torvinex_cpp_annoy_refine_graph", (DL_FUNC)&_torvinex_cpp_annoy_refine_graph, 11},
    {"_torvinex_cpp_annoy_open_recorded", (DL_FUNC)&_torvinex_cpp_annoy_open_recorded, 7},
    {"_torvinex_cpp_index_fingerprint", (DL_FUNC)&_torvinex_cpp_index_fingerprint, 4},
    {"_torvinex_cpp_index_identity", (DL_FUNC)&_torvinex_cpp_index_identity, 6},
    {"_torvinex_cpp_inspect_index_file", (DL_FUNC)&_torvinex_cpp_inspect_index_file, 3},
    {"_torvinex_cpp_lock_file", (DL_FUNC)&_torvinex_cpp_lock_file, 2},
    {"_torvinex_cpp_unlock_file", (DL_FUNC)&_torvinex_cpp_unlock_file, 3},
    {"_torvinex_cpp_file_checksum", (DL_FUNC)&_torvinex_cpp_file_checksum, 2},
    {"_torvinex_cpp_write_new_file", (DL_FUNC)&_torvinex_cpp_write_new_file, 2},
    {"_torvinex_cpp_replace_file", (DL_FUNC)&_torvinex_cpp_replace_file, 2},
    {"_torvinex_cpp_commit_index", (DL_FUNC)&_torvinex_cpp_commit_index, 5},
    {"_torvinex_cpp_read_record_file", (DL_FUNC)&_torvinex_cpp_read_record_file, 2},
    {"_torvinex_cpp_process_alive", (DL_FUNC)&_torvinex_cpp_process_alive, 1},
    {NULL, NULL, 0}};

// R calls this when it loads the library and finds it by name, R_init_ followed by the library's
// name, so it needs the unmangled name that extern "C" gives it.
void R_init_torvinex(DllInfo* dll) {
  // The null tables are those for .C, before call_entries, and for .Fortran and .External, after
  // it: only .Call routines are registered.
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  // Turns off the search of the library's exported symbols, so a routine is found only through its
  // row in call_entries. A new wrapper without a row cannot be called from R, even though it is
  // compiled and linked.
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
