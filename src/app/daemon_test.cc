// The daemon's end while a cleanup runs, in a child process (a death test):
// the shutdown does not wait for the cleanup, and the status is 0.
#include "app/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/fake_executor.h"

namespace dm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Whether this process has a handler for `signo` (SigCgt in /proc).
bool Catching(int signo) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signo - 1)) & 1;
    }
  }
  return false;
}

// The daemon as the program runs it, on a cleanup period of 10 ms, where
// the first cleanup's listing sends SIGTERM (once the daemon catches it)
// and then runs on for 20 s. The process must end after Close with status
// 0, long before the cleanup does; returning from RunDaemon, or from the
// manager's destructor, would be the old wait for the cleanup.
void DaemonSignalledDuringACleanup() {
  DataConfig config;
  config.MLDataDir = "/ml";
  config.NASDataDir = "/nas";
  config.CleanupInterval = 1;
  config.MaxAgeHours = 24;
  config.MaxSizeGB = 1;
  auto ml = std::make_unique<FakeExecutor>(true);
  ml->SetHandler([](const Context&, const std::string& cmd) -> CommandResult {
    if (cmd.rfind("find -H ", 0) == 0) {
      const auto deadline = std::chrono::steady_clock::now() + seconds(20);
      while (!Catching(SIGTERM) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(seconds(20));
      std::fputs("the cleanup was waited for\n", stderr);
    }
    return {"", OkStatus()};
  });
  DataManagerParts parts;
  parts.ml = std::move(ml);
  parts.nas = std::make_unique<FakeExecutor>(false);
  parts.logger = Logger::NewLogger(static_cast<int>(LogLevel::kInfo), false);
  parts.cleanup_period = milliseconds(10);
  auto manager = NewDataManagerFromParts(config, std::move(parts));
  int status = RunDaemon(*manager);
  manager.reset();
  std::_Exit(status == 0 ? 3 : status);
}

TEST(DaemonEndTest, ASignalDuringACleanupEndsTheProcessAfterClose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DaemonSignalledDuringACleanup(), ::testing::ExitedWithCode(0),
              "running data cleanup.*\n.*received shutdown signal.*\n"
              ".*data manager shut down gracefully");
}

}  // namespace
}  // namespace dm
