// The daemon the HTTP benchmarks load: the built data_manager (or
// another build) serving on a free loopback port with authentication on
// (one key, viewer and data_engineer), a private redis-server and an ML
// directory of `datasets` small datasets, all under a temporary directory
// that Stop removes. The daemon dies with the benchmark (PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/result.h"
#include "redis_fixture/redis_server.h"

namespace dm {

inline constexpr char kBenchKey[] = "bench-key-0123456789";

class BenchDaemon {
 public:
  // Waits (at most 30 s) until the daemon's "serving HTTP" record.
  static Result<std::unique_ptr<BenchDaemon>> Start(const std::string& binary, int datasets);
  ~BenchDaemon();  // Stop()

  // SIGTERM, then waits; the exit status (-1 when it did not exit).
  int Stop();

  pid_t pid() const { return pid_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string addr() const { return host_ + ":" + std::to_string(port_); }

 private:
  BenchDaemon() = default;
  std::unique_ptr<RedisServer> redis_;
  std::string dir_;
  pid_t pid_ = -1;
  std::string host_;
  int port_ = 0;
};

// VmRSS of a process in KiB; -1 when unreadable.
long RssKiB(pid_t pid);

}  // namespace dm
