#include "torvinex.h"

namespace torvinex {
namespace {

void check_interrupt_callback(void*) { R_CheckUserInterrupt(); }

}  // namespace

void poll_user_interrupt() {
  if (!R_ToplevelExec(check_interrupt_callback, nullptr)) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace torvinex
