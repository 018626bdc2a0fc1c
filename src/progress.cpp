/*
 * Forwards the engine's progress events as console lines or as calls of an R function, one sink
 * object for each way.
 */
#include "progress.h"

namespace torvinex {

void BlockLinePrinter::block_done(uint64_t block, uint64_t n_blocks, uint64_t block_rows,
                                  uint64_t rows_done) {
  (void)rows_done;
  print_progress_line(format_, static_cast<size_t>(block), static_cast<size_t>(n_blocks),
                      static_cast<size_t>(block_rows));
}

void RProgressCallback::update(uint64_t rows_done) {
  // The count crosses to R as a double because R's integers end at 2^31 - 1.
  callback_(Rcpp::CharacterVector::create("rows"), static_cast<double>(rows_done));
}

void RProgressCallback::step_running(double seconds) {
  callback_(Rcpp::CharacterVector::create("trees"), seconds);
}

std::unique_ptr<ProgressSink> make_progress_callback(SEXP callback) {
  if (Rf_isNull(callback)) return nullptr;
  if (!Rf_isFunction(callback)) Rcpp::stop("`progress` must be NULL or a function");
  return std::unique_ptr<ProgressSink>(new RProgressCallback(callback));
}

}  // namespace torvinex
