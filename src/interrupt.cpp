#include "interrupt.h"

#include <Rcpp.h>

namespace torvinex {
namespace {

void check_interrupt_callback(void*) { R_CheckUserInterrupt(); }

}  // namespace

void poll_user_interrupt() {
  // R_CheckUserInterrupt() jumps out of a pending interrupt; in a top-level
  // context the jump stops there, and the exception unwinds the C++ frames.
  if (!R_ToplevelExec(check_interrupt_callback, nullptr)) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace torvinex
