// How fast the Redis client follows a Sentinel failover, beside Sentinel's
// own failover time measured in the same run, on a private master, replica
// and three sentinels (down-after-milliseconds 1000, failover-timeout 2000).
//
//   failover_bench [--runs=N] [--mode=kill|force|both]
//
// One writer sends SETs of fresh keys through the client without pause.
// "kill" SIGKILLs the master; "force" sends SENTINEL FAILOVER. Each run
// prints, from that moment: the first successful command on the new master;
// Sentinel's "+switch-master" (and "+odown" after a kill); the calls that
// failed meanwhile (each after the client's 3 retries); and the
// acknowledged writes that are missing on the new master afterwards
// (replication is asynchronous: what the old master took after its last
// sync is gone).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "redis/redis_client.h"
#include "redis_fixture/sentinel_cluster.h"

namespace dm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound{60000};

long Ms(SteadyClock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

int RunOnce(int run, bool kill) {
  auto cluster = SentinelCluster::Start();
  if (!cluster.ok()) {
    std::fprintf(stderr, "cluster: %s\n", cluster.error().message().c_str());
    return 1;
  }
  SentinelCluster& c = **cluster;
  auto events = SentinelEvents::Subscribe(c.sentinel(1).port(), {"+odown", "+switch-master"});
  auto client = RedisClient::Connect(
      RedisSentinelOptionsFor({c.sentinel_addrs(), c.master_name(), ""}, "", 0));
  if (!events.ok() || !client.ok()) {
    std::fprintf(stderr, "subscribe or connect failed\n");
    return 1;
  }
  const Context ctx = Context::Background();
  const std::string new_master = c.node(1).addr();

  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::atomic<int64_t> first_new_ns{-1};
  std::vector<std::string> acked;
  SteadyClock::time_point t0{};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    for (long i = 0; !stop; ++i) {
      std::string key = "bench:" + std::to_string(i);
      Status st = (*client)->Set(ctx, key, "v");
      if (!started) continue;
      if (!st.ok()) {
        ++failed;
        continue;
      }
      acked.push_back(key);
      if (first_new_ns < 0 && (*client)->current_addr() == new_master) {
        first_new_ns = (SteadyClock::now() - t0).count();
      }
    }
  });
  std::this_thread::sleep_for(milliseconds(200));  // the writer at full pace
  t0 = SteadyClock::now();
  started = true;
  if (kill) {
    c.node(0).Kill();
  } else if (Status st = c.ForceFailover(kBound); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
  }
  auto switched = (*events)->WaitFor("+switch-master", c.master_name(), kBound);
  while (first_new_ns < 0 && SteadyClock::now() - t0 < kBound) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(200));
  stop = true;
  writer.join();
  auto odown = (*events)->WaitFor("+odown", "master " + c.master_name(), milliseconds(0));

  // Acknowledged writes missing on the new master.
  long lost = 0;
  for (size_t i = 0; i < acked.size(); i += 500) {
    std::vector<std::string> page(
        acked.begin() + static_cast<long>(i),
        acked.begin() + static_cast<long>(std::min(acked.size(), i + 500)));
    auto values = (*client)->MGet(ctx, page);
    if (!values.ok()) {
      lost = -1;
      break;
    }
    for (const auto& v : *values) lost += v.has_value() ? 0 : 1;
  }
  std::printf(
      "%-5s run %d: first command on the new master %6.0f ms | Sentinel +switch-master %6ld ms",
      kill ? "kill" : "force", run,
      first_new_ns < 0 ? -1.0 : static_cast<double>(first_new_ns) / 1e6,
      switched.ok() ? Ms(switched->at - t0) : -1L);
  if (kill) std::printf(" (+odown %ld ms)", odown.ok() ? Ms(odown->at - t0) : -1L);
  std::printf(" | failed calls %ld | acknowledged writes %zu, missing on the new master %ld\n",
              failed.load(), acked.size(), lost);
  (void)(*client)->Close();
  return 0;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) {
  const int runs = std::stoi(dm::Flag(argc, argv, "runs", "3"));
  const std::string mode = dm::Flag(argc, argv, "mode", "both");
  int rc = 0;
  for (int r = 1; r <= runs; ++r) {
    if (mode == "kill" || mode == "both") rc |= dm::RunOnce(r, true);
    if (mode == "force" || mode == "both") rc |= dm::RunOnce(r, false);
  }
  return rc;
}
