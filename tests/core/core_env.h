// Shared pieces of the DataManager integration tests: a captured JSON log,
// a settable clock, a real Redis server and managers built on local or
// SSH executors.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/manual_clock.h"
#include "common/time.h"
#include "config/data_config.h"
#include "core/data_manager.h"
#include "logging/logger.h"
#include "redis/redis_client.h"
#include "sshd_fixture.h"

namespace dm::testing {

using json = nlohmann::json;

class LogCapture {
 public:
  Logger MakeLogger();
  std::vector<json> With(const std::string& msg) const;
  std::vector<std::string> Messages() const;
  void Clear();
  // Called with each record as it is written, on the writer's thread and
  // before the writer goes on; empty: none.
  void OnRecord(std::function<void(const json&)> hook);

 private:
  mutable std::mutex mu_;
  std::vector<json> records_;
  std::function<void(const json&)> hook_;
};

// Retries without the production waits, for tests that do not look at them.
RetryConfig FastRetry();

// Creates `nas` and `ml` and makes them the configuration's data
// directories, with the retention limits the suites use (24 h, 100 GiB).
void UseDataDirs(DataConfig& config, const std::string& nas, const std::string& ml);

// A NAS sshd and an ML sshd whose sessions carry RSYNC_RSH naming the
// NAS's port, key and known_hosts, so the ML server can pull from the NAS.
// `session_env` ("NAME=value", PATH say) is set in the sessions of both.
Status StartNasAndMl(std::unique_ptr<SshdServer>& nas, std::unique_ptr<SshdServer>& ml,
                     const std::vector<std::string>& session_env = {});

// The transfer hash of a dataset, field -> value (empty when none).
std::map<std::string, std::string> TransferRecord(RedisClient& client, const std::string& name);

}  // namespace dm::testing
