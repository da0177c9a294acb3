// SentinelCluster runs a Sentinel-managed Redis for tests and benchmarks:
// one master, one replica of it and three sentinels watching it under one
// name (quorum 2), all private RedisServer processes on free 127.0.0.1
// ports. Start returns once the replica is in sync and every sentinel
// knows the replica and the two other sentinels, so a failover can be
// forced or provoked at once.
//
//   auto cluster = SentinelCluster::Start();
//   ASSERT_TRUE(cluster.ok()) << cluster.error().message();
//   cfg.RedisSentinels = (*cluster)->sentinel_addrs();
//   cfg.RedisMasterName = (*cluster)->master_name();
//   (*cluster)->node(0).Kill();                        // the master dies
//   (*cluster)->WaitForMaster((*cluster)->node(1).addr(), seconds(60));
//
// SentinelEvents subscribes to a sentinel's event channels and records
// when each event arrived, for waiting on it and for timing failovers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "redis_fixture/redis_server.h"

namespace dm {

class SentinelCluster {
 public:
  struct Options {
    std::string master_name = "mymaster";
    int down_after_ms = 1000;
    int failover_timeout_ms = 2000;
    std::string node_password;      // requirepass and masterauth on both nodes
    std::string sentinel_password;  // requirepass on the sentinels when not empty
  };

  static Result<std::unique_ptr<SentinelCluster>> Start(const Options& options);
  static Result<std::unique_ptr<SentinelCluster>> Start() { return Start(Options{}); }
  // Kills every process at once (nothing to keep).
  ~SentinelCluster();
  SentinelCluster(const SentinelCluster&) = delete;
  SentinelCluster& operator=(const SentinelCluster&) = delete;

  const std::string& master_name() const { return options_.master_name; }
  // Node 0 starts as the master, node 1 as its replica.
  RedisServer& node(int i) { return *nodes_.at(static_cast<size_t>(i)); }
  RedisServer& sentinel(int i) { return *sentinels_.at(static_cast<size_t>(i)); }
  std::vector<std::string> sentinel_addrs() const;

  // The master address sentinel `i` names now.
  Result<std::string> MasterSeenBy(int i) const;
  // "master" or "slave", from the node's INFO replication.
  Result<std::string> Role(int node) const;
  // Waits until every sentinel (but a paused one) names `addr` and that
  // node reports role master; fails with what was seen last when `bound`
  // passes.
  Status WaitForMaster(const std::string& addr, std::chrono::milliseconds bound) const;
  // Waits until node `i` is a replica whose link to its master is up.
  Status WaitForReplicaInSync(int i, std::chrono::milliseconds bound) const;
  // SENTINEL FAILOVER on sentinel `by`, asked again while it has no good
  // replica yet (a sentinel that just started may not have one) or a
  // failover is already in progress.
  Status ForceFailover(std::chrono::milliseconds bound, int by = 0) const;

 private:
  explicit SentinelCluster(Options options) : options_(std::move(options)) {}
  Result<std::string> SentinelCommand(int i, const std::vector<std::string>& args) const;

  Options options_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

class SentinelEvents {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    Clock::time_point at;
    std::string channel;  // "+switch-master", "+odown", ...
    std::string payload;  // "master mymaster 127.0.0.1 6379 ..."
  };

  // Subscribes to `channels` on the sentinel at 127.0.0.1:`port`; returns
  // once the subscription is confirmed.
  static Result<std::unique_ptr<SentinelEvents>> Subscribe(int port,
                                                           const std::vector<std::string>& channels,
                                                           const std::string& password = "");
  ~SentinelEvents();

  // The first event on `channel` whose payload contains `text`, waiting
  // up to `bound` for it.
  Result<Event> WaitFor(const std::string& channel, const std::string& text,
                        std::chrono::milliseconds bound);

 private:
  SentinelEvents() = default;

  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace dm
