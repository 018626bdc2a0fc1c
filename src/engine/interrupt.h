// The poll for the user's interrupt, made on the calling thread (R's) between
// pieces of work that may run long. The layer that runs the engine installs
// the poll; until it does, polling does nothing.
#ifndef TORVINEX_ENGINE_INTERRUPT_H
#define TORVINEX_ENGINE_INTERRUPT_H

namespace torvinex {

// Returns normally unless the user asked to interrupt, in which case it
// throws the installing layer's exception, so that the call unwinds and the
// caller sees an interrupt.
using InterruptPoll = void (*)();

// Makes `poll` the poll that poll_user_interrupt() runs.
void set_interrupt_poll(InterruptPoll poll);

// Runs the installed poll. Only the thread that called into the engine may
// call it.
void poll_user_interrupt();

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_INTERRUPT_H
