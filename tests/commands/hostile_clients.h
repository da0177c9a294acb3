// Hostile HTTP clients for the daemon's server, on loopback only: each
// kind of attack runs on its own threads from a source address of its own
// in 127.0.0.0/8 (so the probe from 127.0.0.1 is not under the attackers'
// per-address limit), every loop bounded in count and ended by Stop. The
// probe measures fresh-connection requests; the sampler reads a process's
// resident memory. Used by the suite and by the hostile-client bench.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dm::testing_commands {

// A blocking TCP connection from `source` (an IPv4 loopback address) to
// 127.0.0.1:`port`; -1 on failure. Close-on-exec.
int ConnectFrom(const std::string& source, int port);

// Raises this process's descriptor limit to its hard limit; returns it.
size_t RaiseOpenFileLimit();

enum class AttackKind {
  kSlowHeaders,   // one header byte every 2 s
  kChunkedFlood,  // chunked POST bodies of up to 300 MB, no key
  kHugeHeaders,   // a 1 MiB header line
  kIdle,          // connections opened and left idle
  kGarbage,       // random bytes instead of HTTP
  kHalfClosed,    // a partial (or whole) request, then shutdown(SHUT_WR)
};

const char* AttackName(AttackKind kind);

struct AttackStats {
  std::atomic<size_t> connections{0};  // opened
  std::atomic<size_t> failed_connects{0};
  std::atomic<size_t> statuses_413{0};
  std::atomic<size_t> statuses_431{0};
  std::atomic<size_t> statuses_400{0};
  std::atomic<size_t> statuses_503{0};
  std::atomic<size_t> statuses_other{0};
  std::atomic<size_t> closed_by_server{0};
};

// `clients` attackers against 127.0.0.1:`port` until Stop (or each its
// bounded number of rounds). Ready() is true once every first connection
// was attempted.
class Attack {
 public:
  Attack(AttackKind kind, size_t clients, int port);
  ~Attack();  // Stop()
  bool WaitReady(std::chrono::milliseconds bound);
  void Stop();
  const AttackStats& stats() const { return stats_; }

 private:
  void Loop(size_t first, size_t count);
  void Round(size_t client);
  void HoldOpen(size_t first, size_t count);

  AttackKind kind_;
  size_t clients_;
  int port_;
  AttackStats stats_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> started_{0};
  std::vector<std::thread> threads_;
};

struct ProbeFigures {
  size_t probes = 0;
  size_t ok = 0;  // answered 200
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  std::string first_failure;
};

// `count` GET `path` requests, each on a fresh connection from 127.0.0.1,
// one after another, each bounded by `timeout`.
ProbeFigures Probe(int port, const std::string& path, size_t count,
                   std::chrono::milliseconds timeout);

// VmRSS and VmHWM of a process, in bytes (0 when unreadable).
size_t ResidentBytes(pid_t pid);
size_t PeakResidentBytes(pid_t pid);

}  // namespace dm::testing_commands
