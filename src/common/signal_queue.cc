#include "common/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace dm {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_pending{0};

void OnSignal(int signo) {
  int expected = 0;
  if (!g_pending.compare_exchange_strong(expected, signo)) {
    // A pending reload request gives way to any other signal, so a
    // shutdown right after a SIGHUP is never absorbed by it.
    if (expected != SIGHUP || signo == SIGHUP) return;  // absorbed
    if (!g_pending.compare_exchange_strong(expected, signo)) return;
  }
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

SignalQueue::SignalQueue(std::initializer_list<int> signals) {
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals) ::sigaction(s, &sa, nullptr);
}

// The handlers stay: like a channel nobody reads any more, later signals
// are absorbed rather than ending the process mid-shutdown.
SignalQueue::~SignalQueue() = default;

int SignalQueue::Wait() {
  for (;;) {
    if (auto s = Wait(Context::Background())) return *s;
  }
}

std::optional<int> SignalQueue::Wait(const Context& ctx) {
  for (;;) {
    struct pollfd pfd = {g_pipe[0], POLLIN, 0};
    int r = ::poll(&pfd, 1, 100);
    if (r > 0) {
      char buf[16];
      while (::read(g_pipe[0], buf, sizeof buf) > 0) {
      }
      int signo = g_pending.exchange(0);
      if (signo != 0) return signo;
    }
    if (ctx.Done()) return std::nullopt;
  }
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return strsignal(signo);
  }
}

}  // namespace dm
