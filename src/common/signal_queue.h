// SignalQueue turns the chosen signals into messages for one waiting thread,
// like a one-slot channel: once registered the signals no longer end the
// process, at most one stays pending, and any signal that arrives while one
// is pending is absorbed, except that a pending SIGHUP (a reload request)
// gives way to any other signal. Works whichever thread the kernel
// delivers to.
#pragma once

#include <initializer_list>
#include <optional>

#include "common/context.h"

namespace dm {

class SignalQueue {
 public:
  // Registers handlers for `signals`. One queue per process.
  explicit SignalQueue(std::initializer_list<int> signals);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until a signal arrives and returns its number.
  int Wait();
  // Like Wait, but gives up when `ctx` ends.
  std::optional<int> Wait(const Context& ctx);
};

// "interrupt", "terminated", ... as the daemon's text records name signals.
const char* SignalName(int signo);

}  // namespace dm
