/*
 * Captures log records for tests to query, and sets up the data directories, retry settings and
 * pair of sshd servers they run against. A logger from MakeLogger parses each line as JSON, stores
 * it under the mutex, then runs the hook; queries return copies taken under the same mutex. The
 * logger keeps a pointer to its LogCapture, which must outlive it.
 */
#include "core_env.h"

#include <filesystem>

namespace dm::testing {

Logger LogCapture::MakeLogger() {
  return Logger::NewLogger(static_cast<int>(LogLevel::kDebug), true, [this](std::string_view l) {
    json record = json::parse(l);
    std::function<void(const json&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(record);
      // Copied so the call below runs without mu_: a hook can then call With or Clear without
      // deadlock.
      hook = hook_;
    }
    if (hook) hook(record);
  });
}

void LogCapture::OnRecord(std::function<void(const json&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<json> LogCapture::With(const std::string& msg) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<json> out;
  for (const json& r : records_) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const json& r : records_) out.push_back(r.value("msg", ""));
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
  // The hook goes too, so a test that still wants one must call OnRecord again.
  hook_ = nullptr;
}

RetryConfig FastRetry() {
  return RetryConfig{5, std::chrono::milliseconds(5), std::chrono::milliseconds(20), 1.5};
}

std::map<std::string, std::string> TransferRecord(RedisClient& client, const std::string& name) {
  std::map<std::string, std::string> fields;
  Result<RedisReply> r = client.Do(Context::Background(), {"HGETALL", "ml:data:transfer:" + name});
  if (!r.ok()) return fields;
  // The reply alternates field and value; a missing key has no elements and gives an empty map, as
  // a failed call does.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    fields[r->elements[i].str] = r->elements[i + 1].str;
  }
  return fields;
}

void UseDataDirs(DataConfig& config, const std::string& nas, const std::string& ml) {
  std::filesystem::create_directories(nas);
  std::filesystem::create_directories(ml);
  config.MLDataDir = ml;
  config.NASDataDir = nas;
  config.MaxAgeHours = 24;
  config.MaxSizeGB = 100;
}

Status StartNasAndMl(std::unique_ptr<SshdServer>& nas, std::unique_ptr<SshdServer>& ml,
                     const std::vector<std::string>& session_env) {
  // sshd takes the first SetEnv line only: every variable goes on it.
  std::string env;
  // A=1 and B=2 give the line SetEnv "A=1" "B=2".
  for (const std::string& e : session_env) env += " \"" + e + "\"";
  SshdOptions nas_opts;
  if (!env.empty()) nas_opts.extra_config = {"SetEnv" + env};
  auto n = SshdServer::Start(nas_opts);
  if (!n.ok()) return n.error();
  nas = std::move(*n);
  SshdOptions ml_opts;
  // Needs the running NAS's ssh_command, hence the start order.
  ml_opts.extra_config = {"SetEnv \"RSYNC_RSH=" + nas->ssh_command() + "\"" + env};
  auto m = SshdServer::Start(ml_opts);
  if (!m.ok()) return m.error();
  ml = std::move(*m);
  return OkStatus();
}

}  // namespace dm::testing
