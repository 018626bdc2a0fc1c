// Declarations shared by the units of the R layer: R's headers through
// Rcpp, the messages used in more than one place, and the turn of the lower
// layers' failures into R errors.
#ifndef TORVINEX_R_ERRORS_H
#define TORVINEX_R_ERRORS_H

#include "engine/failure.h"

#include <Rcpp.h>

#include <string>
#include <utility>

namespace torvinex {

constexpr const char* kNullBigMatrix = "Null big.matrix pointer for `%s`";

// Runs `body` and returns its result, raising a Failure of the layers below
// as Rcpp::stop() raises its text, so that the R error is of the same class
// as an error raised in this layer.
template <typename Body>
auto with_r_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Failure& failure) {
    Rcpp::stop(std::string(failure.what()));
  }
}

}  // namespace torvinex

#endif  // TORVINEX_R_ERRORS_H
