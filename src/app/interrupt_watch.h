// InterruptWatch turns SIGINT and SIGTERM into a call, for a command that
// must stop its work in order rather than die with it (a fetch ends its
// copy, records the failure and exits with the failed-command status).
// While it lives the signals no longer end the process: the first one runs
// `on_signal` on the watch's own thread, later ones are absorbed. Uses the
// process's one SignalQueue, so at most one watch (or daemon) at a time.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/context.h"

namespace dm {

class SignalQueue;

class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int signo)> on_signal);
  // Stops watching; the handlers stay registered (see SignalQueue).
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::unique_ptr<SignalQueue> queue_;
  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace dm
