// A scripted Executor for unit tests: it records every command and answers
// from a handler, so tests can see exactly what would run on a host and
// make any step fail. Dataset lock holders (LockHolderCommand) are answered
// by the fake itself, as a host where every lock is free: "locked", then
// the holder lives until its context ends; they are recorded apart. The
// host's clock (ClockCommand) reads 2024-01-31T23:59:59Z (SetClock
// changes the answer) and is not recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands.h"
#include "exec/executor.h"

namespace dm {

class FakeExecutor : public Executor {
 public:
  using Handler = std::function<CommandResult(const Context& ctx, const std::string& command)>;

  explicit FakeExecutor(bool local = false) : local_(local) {}

  CommandResult ExecContext(const Context& ctx, std::string_view command,
                            const ExecOptions& options = {}) override {
    std::string cmd(command);
    if (options.hold_input && cmd.find("flock -n -E 75 9") != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lock_commands_.push_back(cmd);
      }
      if (ctx.Done()) return {"", *ctx.Err()};
      if (options.on_output) options.on_output("locked\n");
      ctx.Wait();
      return {"locked\n", Error("signal: killed")};
    }
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cmd == ClockCommand()) return clock_;
      commands_.push_back(cmd);
      caps_.push_back(options.output_cap);
      h = handler_;
    }
    if (ctx.Done()) return {"", *ctx.Err()};
    CommandResult r = h ? h(ctx, cmd) : CommandResult{"", OkStatus()};
    if (options.on_output && !r.output.empty()) options.on_output(r.output);
    return r;
  }

  bool FileExists(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("exists " + std::string(path));
    return existing_.count(std::string(path)) != 0;
  }

  SizeResult GetFileSize(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("size " + std::string(path));
    // "<dir>/." sizes the directory, as on a real host.
    std::string key(path);
    if (key.size() > 2 && key.compare(key.size() - 2, 2, "/.") == 0) key.resize(key.size() - 2);
    auto it = sizes_.find(key);
    if (it == sizes_.end()) return {0, Error("no such path: " + std::string(path))};
    return {it->second, OkStatus()};
  }

  Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
    return close_status_;
  }

  bool IsLocal() const override { return local_; }
  const std::string& host() const override { return host_; }

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  void AddPath(const std::string& path, int64_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    existing_[path] = true;
    sizes_[path] = size;
  }
  // Exists, but measuring it fails.
  void AddUnmeasurablePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    existing_[path] = true;
    sizes_.erase(path);
  }
  void SetCloseStatus(Status st) { close_status_ = std::move(st); }
  // What ClockCommand answers.
  void SetClock(CommandResult answer) {
    std::lock_guard<std::mutex> lock(mu_);
    clock_ = std::move(answer);
  }

  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  std::vector<std::string> lock_commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lock_commands_;
  }
  std::vector<size_t> output_caps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return caps_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

 private:
  const bool local_;
  std::string host_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<std::string> commands_;
  std::vector<std::string> lock_commands_;
  std::vector<size_t> caps_;
  std::vector<std::string> calls_;
  std::map<std::string, bool> existing_;
  std::map<std::string, int64_t> sizes_;
  Status close_status_;
  CommandResult clock_{"1706745599.000000000\n", OkStatus()};
  int closes_ = 0;
};

}  // namespace dm
