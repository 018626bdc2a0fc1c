// The two sinks of progress: calls of an R function that the package's R
// code supplies (which reports through R's condition system), and the
// original routines' block lines on R's console.
#ifndef TORVINEX_R_PROGRESS_H
#define TORVINEX_R_PROGRESS_H

#include "engine/progress_sink.h"

#include <Rcpp.h>

#include <cstdint>
#include <memory>

namespace torvinex {

// Calls the R function `callback(stage, done, total)`: stage "rows" or
// "trees", with the numbers of the report (total NA when the stage has none).
// An R error or interrupt inside it unwinds the caller like any other.
class RProgressCallback : public ProgressSink {
 public:
  explicit RProgressCallback(SEXP callback) : callback_(callback) {}
  void report(Stage stage, double done, double total) override;

 private:
  Rcpp::Function callback_;
};

// The callback's sink, or nullptr when `callback` is NULL.
std::unique_ptr<ProgressSink> make_progress_callback(SEXP callback);

// One line per block of `block_size` rows finished, printed with Rprintf;
// `format` takes the block number, the block count and the rows in the
// block. Blocks are counted in order by the rows finished, so that rows
// finished by worker threads print the same lines as rows run in order.
class BlockLinePrinter : public ProgressSink {
 public:
  BlockLinePrinter(const char* format, int block_size);
  void report(Stage stage, double done, double total) override;

 private:
  const char* format_;
  uint64_t block_size_;
  uint64_t printed_ = 0;  // blocks whose line was printed
};

}  // namespace torvinex

#endif  // TORVINEX_R_PROGRESS_H
