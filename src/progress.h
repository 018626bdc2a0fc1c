// The two ways progress reaches the user: the build and search routines'
// block lines on R's console, and calls of an R function that the package's
// R code supplies (which reports through R's condition system).
#ifndef TORVINEX_PROGRESS_H
#define TORVINEX_PROGRESS_H

#include "parallel_rows.h"
#include "torvinex.h"

#include <memory>

namespace torvinex {

// One line per block, printed with print_progress_line(); `format` takes the
// block number, the block count and the rows in the block.
class BlockLinePrinter : public ProgressSink {
 public:
  explicit BlockLinePrinter(const char* format) : format_(format) {}
  void block_done(uint64_t block, uint64_t n_blocks, uint64_t block_rows,
                  uint64_t rows_done) override;
  void update(uint64_t rows_done) override { (void)rows_done; }

 private:
  const char* format_;
};

// Calls the R function `callback(stage, done)`: stage "rows" with the rows
// finished so far, or "trees" with the seconds the tree step has run. An R
// error or interrupt inside it unwinds the caller like any other.
class RProgressCallback : public ProgressSink {
 public:
  explicit RProgressCallback(SEXP callback) : callback_(callback) {}
  void update(uint64_t rows_done) override;
  void step_running(double seconds) override;

 private:
  Rcpp::Function callback_;
};

// The callback's sink, or nullptr when `callback` is NULL.
std::unique_ptr<ProgressSink> make_progress_callback(SEXP callback);

}  // namespace torvinex

#endif  // TORVINEX_PROGRESS_H
