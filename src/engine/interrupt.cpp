// The installed interrupt poll.
#include "engine/interrupt.h"

#include <atomic>

namespace torvinex {
namespace {

std::atomic<InterruptPoll> installed_poll{nullptr};

}  // namespace

void set_interrupt_poll(InterruptPoll poll) { installed_poll.store(poll); }

void poll_user_interrupt() {
  // Loaded once, so the null check and the call use the same pointer even if another thread stores
  // between them.
  const InterruptPoll poll = installed_poll.load();
  if (poll != nullptr) poll();
}

}  // namespace torvinex
