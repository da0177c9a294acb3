// The fixture of the command-stage and daemon tests: a temporary working
// directory holding a NAS directory and an ML directory (both with a blank
// in their names, so every command quotes them), a private redis-server,
// a local-mode configuration pointing at all three, and helpers that run
// the built binary there and read its output back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "redis_fixture/redis_server.h"

namespace dm::testing_commands {

using ojson = nlohmann::ordered_json;

inline constexpr char kNasDir[] = "nas store";
inline constexpr char kMlDir[] = "ml data";

class CommandEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes c.yaml (mode 0600): the two data directories, Redis (the
  // private server when `redis_addr` is empty), then `extra` (more YAML).
  void WriteConfig(const std::string& extra = "", const std::string& redis_addr = "",
                   const std::string& ml_dir = kMlDir);
  // Writes a file below the working directory, creating its parents.
  void WriteFile(const std::string& rel, const std::string& content, int mode = 0600);
  // A dataset on the NAS: a directory with one file of `bytes` bytes.
  void MakeNasDataset(const std::string& name, size_t bytes);

  // The environment the binary gets: PATH, HOME (the working directory),
  // TZ=UTC, LOG_FORMAT=json; `extra` adds or replaces entries (an empty
  // value removes one).
  Env ChildEnv(const Env& extra = {}) const;
  // Runs the binary with `args` in the working directory.
  RunResult Run(const std::vector<std::string>& args, const Env& extra_env = {});
  std::unique_ptr<Child> Start(const std::vector<std::string>& args, const Env& extra_env = {});

  // Starts the daemon (`args` end with "daemon", c.yaml sets http_listen)
  // and waits until it catches the shutdown signals and serves; sets
  // `addr` to the "host:port" its "serving HTTP" record names. nullptr
  // (with a test failure) when it does not get there.
  std::unique_ptr<Child> StartServingDaemon(const std::vector<std::string>& args, const Env& env,
                                            std::string& addr);

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  std::unique_ptr<RedisServer> redis_;
};

// The structured JSON records among `err`, in order.
std::vector<ojson> Records(const std::string& err);
// The "msg" of each record.
std::vector<std::string> Messages(const std::vector<ojson>& records);
// The records with message `msg`.
std::vector<ojson> RecordsWith(const std::vector<ojson>& records, const std::string& msg);
// The messages of the plain log lines among `err`, in order.
std::vector<std::string> PlainLines(const std::string& err);
// Status and both outputs, for failure messages.
std::string Describe(const RunResult& r);

// A TCP listener on 127.0.0.1 that never accepts: a place to point a
// client at and see afterwards whether it ever connected.
class Listener {
 public:
  Listener();
  ~Listener();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // True when a connection has reached the listen queue.
  bool Connected() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A 127.0.0.1 port on which nothing listens, held for the object's
// lifetime: the socket is bound but never listens, so a connection to it
// is refused and no other server can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One user's entry under auth.api_keys: its name, the hash of `key`, and
// `rest` (its indented admin, roles or permissions lines).
std::string ApiKeyEntry(const std::string& user, const std::string& key, const std::string& rest);

}  // namespace dm::testing_commands
