// Load on the daemon's HTTP server: the built data_manager runs as a
// daemon (authentication on, a private redis-server, an ML directory of
// --datasets datasets) while --clients clients, each on its own kept-alive
// connection, send requests for --seconds seconds.
//
// Baseline in the same run: the same clients on a path no route has (the
// server, the route table and a 404, no work behind it). Then the load:
// each client alternates GET /metrics and GET /v1/datasets, twice. Printed:
// requests per second, p50/p99/max latency per route, errors (any answer
// but the expected status, or none), and the daemon's resident memory at
// the start and end of each load phase and every second in between.
// Then each of /healthz, /metrics and /v1/datasets alone, beside the
// baseline's rate (the goal: /healthz and /metrics at least 50% of it).
// --binary runs another build of data_manager (an older one, to compare).
//
//   build/bench/http/http_bench [--clients=50] [--seconds=10] [--datasets=50] [--binary=PATH]
#include <httplib.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_util.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  std::vector<double> ms;
  int64_t errors = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `clients` threads, each on its own connection, for `seconds`; client i
// sends paths[(i + n) % paths.size()] as its n-th request. One Sample per
// path.
std::vector<Sample> Load(const std::string& host, int port, int clients, double seconds,
                         const std::vector<std::string>& paths) {
  std::vector<Sample> total(paths.size());
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<Sample> mine(paths.size());
      httplib::Client client(host, port);
      client.set_keep_alive(true);
      client.set_read_timeout(30, 0);
      httplib::Headers headers = {{"X-API-Key", dm::kBenchKey}};
      for (size_t n = 0; Clock::now() < until; ++n) {
        const size_t p = (static_cast<size_t>(c) + n) % paths.size();
        const auto t0 = Clock::now();
        httplib::Result r = client.Get(paths[p].c_str(), headers);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const int want = paths[p] == "/no-such-route" ? 404 : 200;
        if (!r || r->status != want) ++mine[p].errors;
        mine[p].ms.push_back(ms);
      }
      std::lock_guard<std::mutex> lock(mu);
      for (size_t p = 0; p < paths.size(); ++p) {
        total[p].ms.insert(total[p].ms.end(), mine[p].ms.begin(), mine[p].ms.end());
        total[p].errors += mine[p].errors;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return total;
}

void Report(const std::string& what, const Sample& s, double seconds) {
  std::printf("  %-16s %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  errors %lld\n",
              what.c_str(), static_cast<double>(s.ms.size()) / seconds, Percentile(s.ms, 0.5),
              Percentile(s.ms, 0.99),
              s.ms.empty() ? 0 : *std::max_element(s.ms.begin(), s.ms.end()),
              static_cast<long long>(s.errors));
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = std::stoi(dm::Flag(argc, argv, "clients", "50"));
  const double seconds = std::stod(dm::Flag(argc, argv, "seconds", "10"));
  const int datasets = std::stoi(dm::Flag(argc, argv, "datasets", "50"));
  const std::string binary = dm::Flag(argc, argv, "binary", DM_BINARY_PATH);

  auto daemon = dm::BenchDaemon::Start(binary, datasets);
  if (!daemon.ok()) {
    std::fprintf(stderr, "%s\n", daemon.error().message().c_str());
    return 1;
  }
  const pid_t pid = (*daemon)->pid();
  const std::string host = (*daemon)->host();
  const int port = (*daemon)->port();
  const std::string addr = (*daemon)->addr();

  std::printf("http_bench: %d clients, %.0f s per phase, %d datasets, daemon at %s\n", clients,
              seconds, datasets, addr.c_str());
  // Warm-up: every request thread and malloc arena of the daemon in use.
  Load(host, port, clients, std::min(seconds, 3.0), {"/metrics", "/v1/datasets"});
  std::vector<Sample> base = Load(host, port, clients, seconds, {"/no-such-route"});
  // Two load phases: the first shows the growth from the baseline's
  // footprint (request threads, the Redis pool filling up to the clients'
  // concurrency, malloc arenas), the second whether anything still grows
  // once that is in place.
  struct Phase {
    std::vector<Sample> samples;
    long rss_start = 0;
    long rss_end = 0;
    std::vector<long> rss_each_second;
  };
  auto run = [&] {
    Phase p;
    p.rss_start = dm::RssKiB(pid);
    std::atomic<bool> loading{true};
    std::thread sampler([&] {
      while (loading) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (loading) p.rss_each_second.push_back(dm::RssKiB(pid));
      }
    });
    p.samples = Load(host, port, clients, seconds, {"/metrics", "/v1/datasets"});
    loading = false;
    sampler.join();
    p.rss_end = dm::RssKiB(pid);
    return p;
  };
  const Phase first = run();
  const Phase second = run();
  std::vector<std::pair<std::string, Sample>> alone;
  for (const char* path : {"/healthz", "/metrics", "/v1/datasets"}) {
    alone.emplace_back(path, Load(host, port, clients, seconds, {path})[0]);
  }

  std::printf("baseline (404, the server alone):\n");
  Report("/no-such-route", base[0], seconds);
  int64_t errors = base[0].errors;
  int n = 0;
  for (const Phase* p : {&first, &second}) {
    std::printf("load %d (each client alternating the two routes):\n", ++n);
    Report("/metrics", p->samples[0], seconds);
    Report("/v1/datasets", p->samples[1], seconds);
    errors += p->samples[0].errors + p->samples[1].errors;
    std::printf(
        "  daemon RSS %ld -> %ld KiB (%+.1f%%); each second:", p->rss_start, p->rss_end,
        100.0 * static_cast<double>(p->rss_end - p->rss_start) / static_cast<double>(p->rss_start));
    for (long kib : p->rss_each_second) std::printf(" %ld", kib);
    std::printf("\n");
  }
  std::printf("each route alone (rate beside the baseline's):\n");
  for (const auto& [path, sample] : alone) {
    Report(path, sample, seconds);
    errors += sample.errors;
    std::printf("  %-16s %7.1f%% of the 404 rate\n", "",
                100.0 * static_cast<double>(sample.ms.size()) /
                    static_cast<double>(std::max<size_t>(base[0].ms.size(), 1)));
  }

  std::printf("daemon exit status %d\n", (*daemon)->Stop());
  return errors == 0 ? 0 : 1;
}
