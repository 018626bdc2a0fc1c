// The progress sinks of R: an R callback, and the original routines' lines.
#include "r_progress.h"

#include "r_errors.h"

#include <algorithm>
#include <cmath>

namespace torvinex {
namespace {

struct BlockLine {
  const char* format;
  size_t block;
  size_t n_blocks;
  size_t rows;
};

void print_block_line(void* data) {
  const BlockLine* line = static_cast<const BlockLine*>(data);
  Rprintf(line->format, line->block, line->n_blocks, line->rows);
}

}  // namespace

void RProgressCallback::report(Stage stage, double done, double total) {
  const char* name = stage == Stage::rows ? "rows" : stage == Stage::trees ? "trees" : "rounds";
  callback_(Rcpp::CharacterVector::create(name), done, std::isnan(total) ? NA_REAL : total);
}

std::unique_ptr<ProgressSink> make_progress_callback(SEXP callback) {
  if (Rf_isNull(callback)) return nullptr;
  if (!Rf_isFunction(callback)) Rcpp::stop("`progress` must be NULL or a function");
  return std::unique_ptr<ProgressSink>(new RProgressCallback(callback));
}

BlockLinePrinter::BlockLinePrinter(const char* format, int block_size)
    : format_(format), block_size_(static_cast<uint64_t>(std::max(block_size, 1))) {}

void BlockLinePrinter::report(Stage stage, double done, double total) {
  if (stage != Stage::rows) return;
  const uint64_t n_rows = static_cast<uint64_t>(total);
  const uint64_t rows_done = static_cast<uint64_t>(done);
  const uint64_t n_blocks = (n_rows + block_size_ - 1) / block_size_;
  const uint64_t blocks_done = rows_done >= n_rows ? n_blocks : rows_done / block_size_;
  for (; printed_ < blocks_done; ++printed_) {
    const uint64_t start = printed_ * block_size_;
    BlockLine line{format_, static_cast<size_t>(printed_ + 1), static_cast<size_t>(n_blocks),
                   static_cast<size_t>(std::min(start + block_size_, n_rows) - start)};
    // Rprintf may act on a pending interrupt: it runs in a top-level context,
    // and an interrupt taken there unwinds the caller's frames.
    if (!R_ToplevelExec(print_block_line, &line)) throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace torvinex
