// A scripted Executor for unit tests: it records every command and answers
// from a handler, so tests can see exactly what would run on a host and
// make any step fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "exec/executor.h"

namespace dm {

class FakeExecutor : public Executor {
 public:
  using Handler = std::function<CommandResult(const Context& ctx, const std::string& command)>;

  explicit FakeExecutor(bool local = false) : local_(local) {}

  CommandResult ExecContext(const Context& ctx, std::string_view command,
                            const ExecOptions& options = {}) override {
    std::string cmd(command);
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands_.push_back(cmd);
      caps_.push_back(options.output_cap);
      h = handler_;
    }
    if (ctx.Done()) return {"", *ctx.Err()};
    if (h) return h(ctx, cmd);
    return {"", OkStatus()};
  }

  bool FileExists(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("exists " + std::string(path));
    return existing_.count(std::string(path)) != 0;
  }

  SizeResult GetFileSize(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("size " + std::string(path));
    auto it = sizes_.find(std::string(path));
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

  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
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
  std::vector<size_t> caps_;
  std::vector<std::string> calls_;
  std::map<std::string, bool> existing_;
  std::map<std::string, int64_t> sizes_;
  Status close_status_;
  int closes_ = 0;
};

}  // namespace dm
