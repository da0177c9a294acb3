// Finding the master of a Sentinel-managed Redis and following it when it
// moves. DiscoverMaster asks the sentinels in turn (SENTINEL
// get-master-addr-by-name) and hands each answer to a check that connects
// to it; SentinelWatcher listens for "+switch-master" on one sentinel at a
// time and reports each new master address. Both are used by the pool of
// RedisClient, which keeps connections to one master at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "redis/redis_connection.h"

namespace dm {

struct SentinelOptions {
  std::vector<std::string> addrs;  // host:port of each sentinel, asked in this order
  std::string master_name;         // the name the sentinels monitor the master under
  std::string password;            // AUTH to the sentinels when not empty

  bool enabled() const { return !addrs.empty(); }
};

// Asks each sentinel in turn for the master's address and gives the answer
// to `accept`, which connects to it and checks it (ROLE); the first
// accepted address is returned. Every dial and read ends by `deadline`.
// When no answer is accepted the error (kIO) names every sentinel tried
// and why it gave no master:
//   redis sentinel: no master "mymaster" found; tried 127.0.0.1:26379
//   (dial tcp 127.0.0.1:26379: connection refused), ...
Result<std::string> DiscoverMaster(const SentinelOptions& options,
                                   const redis_internal::DialTimeouts& timeouts,
                                   SteadyTime deadline,
                                   const std::function<Status(const std::string& addr)>& accept);

// "host:port" for an address a sentinel reports; an IPv6 host is put in
// brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Subscribes to "+switch-master" on the first sentinel that answers (in
// the order given, round and round) and calls `on_switch` with the new
// address of the master named in the options, on the watcher's own thread.
// A dropped subscription moves on to the next sentinel; a round with no
// sentinel reachable waits a second before the next. Stop (or the
// destructor) ends the thread promptly; `on_switch` is never called after
// Stop returns.
class SentinelWatcher {
 public:
  SentinelWatcher(SentinelOptions options, redis_internal::DialTimeouts timeouts,
                  std::function<void(const std::string& addr)> on_switch);
  ~SentinelWatcher();
  SentinelWatcher(const SentinelWatcher&) = delete;
  SentinelWatcher& operator=(const SentinelWatcher&) = delete;

  void Stop();

 private:
  void Run();
  // Listens on one sentinel until its connection ends or Stop.
  void Listen(const std::string& sentinel);

  const SentinelOptions options_;
  const redis_internal::DialTimeouts timeouts_;
  const std::function<void(const std::string&)> on_switch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int fd_ = -1;  // the socket being listened on, shut down by Stop
  std::thread thread_;
};

}  // namespace dm
