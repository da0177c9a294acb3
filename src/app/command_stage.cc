#include "app/command_stage.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string_view>

#include "app/daemon.h"
#include "app/list_table.h"
#include "app/transfer_progress.h"
#include "auth/api_key.h"
#include "common/plain_log.h"
#include "core/data_manager.h"

namespace dm {
namespace {

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

using Args = std::vector<std::string>;

int Fetch(DataManager& manager, const Args& args) {
  if (args.size() < 4) {
    PlainLog("Usage: data_manager fetch <job-name> <dataset> [dataset...]");
    return kExitUsage;
  }
  const std::string& job = args[2];
  std::optional<TransferProgress> progress;
  if (::isatty(STDERR_FILENO)) progress.emplace(manager, stderr);
  Logger log = manager.logger().Job(manager.context(), job, "");
  int status = kExitOK;
  for (size_t i = 3; i < args.size(); ++i) {
    if (Status s = manager.FetchDataset(job, args[i]); !s.ok()) {
      log.Error("failed to fetch dataset", "dataset", args[i], "error", s.error());
      status = kExitFailed;
    }
  }
  return status;
}

int List(DataManager& manager, const Args&) {
  Result<std::vector<DatasetInfo>> datasets = manager.ListDatasetsOnML();
  if (!datasets.ok()) {
    PlainLogf("Failed to list datasets: %v", datasets.error());
    return kExitFailed;
  }
  Print(FormatDatasetTable(*datasets));
  return kExitOK;
}

int Cleanup(DataManager& manager, const Args&) {
  if (Status s = manager.CleanupOldData(); !s.ok()) {
    PlainLogf("Cleanup failed: %v", s.error());
    return kExitFailed;
  }
  return kExitOK;
}

int Validate(DataManager& manager, const Args& args) {
  if (args.size() < 3) {
    PlainLog("Usage: data_manager validate <dataset>");
    return kExitUsage;
  }
  const std::string& name = args[2];
  Print(Sprintf("Validating dataset: %s\n", name));
  if (Status s = manager.ValidateDatasetWithCleanup(name); !s.ok()) {
    PlainLogf("Validation failed: %v", s.error());
    return kExitFailed;
  }
  Print(Sprintf("\u2705 Dataset %s can be downloaded\n", name));
  return kExitOK;
}

}  // namespace

int RunCommandStage(const DataConfig& config, const std::string& api_key, Args args) {
  if (config.Auth.enabled) {
    if (api_key.empty()) Fatal("Authentication required but no API key provided");
    Result<User> user = ValidateAPIKey(config.Auth, api_key);
    if (!user.ok()) Fatalf("Authentication failed: %v", user.error());
    PlainLogf("Data manager authenticated as user: %s (admin: %v)", user->name, user->admin);
  }

  Result<std::unique_ptr<DataManager>> built = NewDataManager(config, api_key);
  if (!built.ok()) Fatalf("Failed to create data manager: %v", built.error());
  DataManager& manager = **built;

  const std::string word = args.size() > 1 ? args[1] : "";
  if (word == "daemon") return RunDaemon(manager);  // closes the manager itself

  static const std::map<std::string_view, std::function<int(DataManager&, const Args&)>> commands =
      {{"fetch", Fetch}, {"list", List}, {"cleanup", Cleanup}, {"validate", Validate}};
  int status;
  if (auto it = commands.find(word); it != commands.end()) {
    status = it->second(manager, args);
  } else {
    PlainLogf("Unknown command: %s", word);
    status = kExitUsage;
  }
  manager.Close();
  return status;
}

}  // namespace dm
