// The daemon's HTTP server under each kind of hostile client, as figures:
// for each row of the hostile table (1,000 slow clients, 100 chunked
// 300 MB bodies without a key, 100 oversized headers, 10,000 idle
// connections, 100 garbage senders, 100 half-closed sockets) a fresh
// daemon is started, /healthz is probed from fresh connections first
// unattacked (the baseline, same run), then during the attack; printed:
// both p50/p99/max, how many probes were answered, the daemon's resident
// memory before and at its peak, and how long SIGTERM took to end it and
// with which status. Every attack runs from its own 127.x source
// addresses and every loop is bounded (hostile_clients.h).
//
//   build/bench/http/hostile_bench [--probes=100] [--idle=10000] [--rows=slow,chunked,...]
//                                  [--binary=PATH]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_util.h"
#include "hostile_clients.h"

namespace {

using dm::testing_commands::AttackKind;
using std::chrono::milliseconds;

struct Row {
  const char* flag;
  AttackKind kind;
  size_t clients;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t probes = std::stoul(dm::Flag(argc, argv, "probes", "100"));
  const size_t fds = dm::testing_commands::RaiseOpenFileLimit();
  size_t idle = std::stoul(dm::Flag(argc, argv, "idle", "10000"));
  // An idle connection holds a descriptor on both sides.
  if (idle + 1000 > fds) idle = fds > 2000 ? fds - 1000 : fds / 2;
  const std::string binary = dm::Flag(argc, argv, "binary", DM_BINARY_PATH);
  const std::vector<std::string> only = dm::SplitList(dm::Flag(argc, argv, "rows", ""));
  const std::vector<Row> rows = {
      {"slow", AttackKind::kSlowHeaders, 1000},   {"chunked", AttackKind::kChunkedFlood, 100},
      {"headers", AttackKind::kHugeHeaders, 100}, {"idle", AttackKind::kIdle, idle},
      {"garbage", AttackKind::kGarbage, 100},     {"half-closed", AttackKind::kHalfClosed, 100},
  };

  std::printf("hostile_bench: %zu /healthz probes per phase, each on a fresh connection\n", probes);
  std::printf("%-40s %-22s %-22s %-9s %-20s %s\n", "row", "unattacked p50/p99/max",
              "attacked p50/p99/max", "answered", "RSS MiB before/peak", "SIGTERM");
  int failures = 0;
  for (const Row& row : rows) {
    if (!only.empty() && std::find(only.begin(), only.end(), row.flag) == only.end()) continue;
    auto daemon = dm::BenchDaemon::Start(binary, 10);
    if (!daemon.ok()) {
      std::fprintf(stderr, "%s\n", daemon.error().message().c_str());
      return 1;
    }
    const int port = (*daemon)->port();
    const pid_t pid = (*daemon)->pid();
    (void)dm::testing_commands::Probe(port, "/healthz", 20, milliseconds(5000));  // warm
    const auto calm = dm::testing_commands::Probe(port, "/healthz", probes, milliseconds(5000));
    const size_t rss_before = dm::testing_commands::ResidentBytes(pid);

    dm::testing_commands::Attack attack(row.kind, row.clients, port);
    const bool ready = attack.WaitReady(std::chrono::seconds(60));
    const auto hit = dm::testing_commands::Probe(port, "/healthz", probes, milliseconds(5000));
    const size_t peak = dm::testing_commands::PeakResidentBytes(pid);
    const auto t0 = std::chrono::steady_clock::now();
    const int status = (*daemon)->Stop();
    const double exit_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    attack.Stop();

    const std::string name = std::string(dm::testing_commands::AttackName(row.kind)) + " x" +
                             std::to_string(row.clients);
    char calm_text[64], hit_text[64], answered[32], rss[48], term[48];
    std::snprintf(calm_text, sizeof calm_text, "%.1f/%.1f/%.1f ms", calm.p50_ms, calm.p99_ms,
                  calm.max_ms);
    std::snprintf(hit_text, sizeof hit_text, "%.1f/%.1f/%.1f ms", hit.p50_ms, hit.p99_ms,
                  hit.max_ms);
    std::snprintf(answered, sizeof answered, "%zu/%zu", hit.ok, hit.probes);
    std::snprintf(rss, sizeof rss, "%.1f/%.1f (%+.1f)", static_cast<double>(rss_before) / (1 << 20),
                  static_cast<double>(peak) / (1 << 20),
                  (static_cast<double>(peak) - static_cast<double>(rss_before)) / (1 << 20));
    std::snprintf(term, sizeof term, "status %d in %.0f ms", status, exit_ms);
    std::printf("%-40s %-22s %-22s %-9s %-20s %s%s\n", name.c_str(), calm_text, hit_text, answered,
                rss, term, ready ? "" : " (attack not fully ready)");
    std::fflush(stdout);
    if (hit.ok != hit.probes || calm.ok != calm.probes || status != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
