// SigpipeBlock blocks SIGPIPE on the calling thread for its scope, so that
// a write to a peer that went away (an SSH server, a Redis server) fails
// with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is
// consumed before the old mask comes back. Per thread: other threads are
// untouched.
#pragma once

#include <signal.h>

#include <ctime>

namespace dm {

class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (sigismember(&old_, SIGPIPE)) return;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{};
      sigtimedwait(&set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
};

}  // namespace dm
