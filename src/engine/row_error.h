// The failure of one row of a build, a search or a refinement.
#ifndef TORVINEX_ENGINE_ROW_ERROR_H
#define TORVINEX_ENGINE_ROW_ERROR_H

#include <stdexcept>
#include <string>

namespace torvinex {

// Row work throws it (never Rcpp::stop, which builds R objects) so that
// worker threads stay away from R; the row runner raises it again on the R
// thread.
class RowError : public std::runtime_error {
 public:
  explicit RowError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_ROW_ERROR_H
