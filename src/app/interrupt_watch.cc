/*
 * Parks a background thread in a single Wait on the signal queue and runs the callback there if a
 * signal comes.
 */
#include "app/interrupt_watch.h"

#include <signal.h>

#include "common/signal_queue.h"

namespace dm {

InterruptWatch::InterruptWatch(std::function<void(int signo)> on_signal)
    : queue_(std::make_unique<SignalQueue>(std::initializer_list<int>{SIGINT, SIGTERM})) {
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  stop_ = stop;
  thread_ = std::thread([this, ctx = ctx, on_signal = std::move(on_signal)] {
    if (std::optional<int> s = queue_->Wait(ctx)) on_signal(*s);
  });
}

InterruptWatch::~InterruptWatch() {
  // Cancelling must come before the join, which could otherwise wait for a signal that never
  // arrives.
  stop_();
  thread_.join();
}

}  // namespace dm
