// R's interrupt, installed as the engine's interrupt poll when the package's
// library is loaded.
#include "engine/interrupt.h"

#include <Rcpp.h>

namespace torvinex {
namespace {

void check_interrupt_callback(void*) { R_CheckUserInterrupt(); }

void poll_r_interrupt() {
  // R_CheckUserInterrupt() jumps out of a pending interrupt; in a top-level
  // context the jump stops there, and the exception unwinds the C++ frames.
  if (!R_ToplevelExec(check_interrupt_callback, nullptr)) {
    throw Rcpp::internal::InterruptedException();
  }
}

// The engine's poll is constant-initialised, so it is set before this runs.
const bool r_interrupt_installed = (set_interrupt_poll(&poll_r_interrupt), true);

}  // namespace
}  // namespace torvinex
