// RedisServer runs a private redis-server for a test or a benchmark: on a
// free 127.0.0.1 port, without persistence (--save '' --appendonly no), in
// its own temporary directory, optionally with a password. It is stopped
// (and its directory removed) when the object goes away; the server is
// also killed if the test process dies.
//
//   #include "redis_fixture/redis_server.h"
//
//   auto server = RedisServer::Start();  // or Start({.password = "pw", .extra_args = {}})
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   QueueConfig cfg;
//   cfg.RedisAddr = (*server)->addr();           // "127.0.0.1:<port>"
//   ...
//   (*server)->Kill();                           // the server dies mid-run
//   (*server)->Restart();                        // same port, empty data
//
// Start fails (it does not skip) when redis-server is not on PATH.
// StartSentinel runs a sentinel instead (see sentinel_cluster.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace dm {

class RedisClient;

class RedisServer {
 public:
  struct Options {
    std::string password;                 // --requirepass when not empty
    std::vector<std::string> extra_args;  // more redis-server arguments
  };
  // Where the server runs: in a network namespace (a name under
  // /run/netns; empty: this process's own), bound to `bind`:`port` (0:
  // a free port). RawCommand reaches it there.
  struct Placement {
    std::string netns;
    std::string bind = "127.0.0.1";
    int port = 0;
  };

  static Result<std::unique_ptr<RedisServer>> Start(const Options& options);
  static Result<std::unique_ptr<RedisServer>> Start() { return Start(Options{}); }
  static Result<std::unique_ptr<RedisServer>> StartAt(const Placement& placement);
  // A sentinel (redis-server --sentinel) with this configuration file
  // text, the password as requirepass.
  static Result<std::unique_ptr<RedisServer>> StartSentinel(std::string config,
                                                            const Options& options);

  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "<bind>:<port>" ("127.0.0.1:<port>" by default).
  std::string addr() const { return placement_.bind + ":" + std::to_string(port_); }
  std::string url() const;  // "redis://[:password@]<addr>/0"
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }
  bool paused() const { return paused_; }

  // SIGKILL and reap: clients see the connection drop.
  void Kill();
  // SIGTERM and reap.
  void Stop();
  // SIGSTOP / SIGCONT: the server stops answering but keeps its sockets.
  void Pause();
  void Resume();
  // Starts the server again on the same port, with no data unless
  // extra_args turned persistence on (e.g. --appendonly yes).
  Status Restart();

  // Sends one command over a fresh connection (after AUTH when a password
  // is set) and returns the reply: the line of a status, error or integer
  // reply ("+OK", "-ERR ...", ":3"), the content of a bulk string, "(nil)"
  // for a nil reply. Independent of the client under test.
  Result<std::string> RawCommand(const std::vector<std::string>& args) const;

 private:
  RedisServer(Options options, std::string dir)
      : options_(std::move(options)), dir_(std::move(dir)) {}
  static Result<std::unique_ptr<RedisServer>> Start(const Options& options,
                                                    std::string sentinel_config,
                                                    const Placement& placement);
  Status Launch();

  Options options_;
  Placement placement_;
  std::string sentinel_config_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// The path of `name` (e.g. "redis-server") on PATH, or empty.
std::string FindRedisBinary(const std::string& name);

// A started server and a client connected to it: what a suite's SetUp
// needs.
struct ConnectedRedis {
  std::unique_ptr<RedisServer> server;
  std::shared_ptr<RedisClient> client;
};
Result<ConnectedRedis> StartConnectedRedis();

}  // namespace dm
