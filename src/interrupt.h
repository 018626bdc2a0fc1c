// The poll for the user's interrupt, made on the R thread between pieces of
// work that may run long.
#ifndef TORVINEX_INTERRUPT_H
#define TORVINEX_INTERRUPT_H

namespace torvinex {

// Returns normally unless the user has asked R to interrupt, in which case it
// throws Rcpp's interrupt exception so that the routine unwinds and R sees an
// interrupt. Only the R thread may call it.
void poll_user_interrupt();

}  // namespace torvinex

#endif  // TORVINEX_INTERRUPT_H
