// What the fleet tests share: a fleet of ML servers with one data_manager
// configuration each, datasets on its NAS, and the built binary run on a
// host (inside its namespace, with that host's HOME for known_hosts).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "fleet.h"

namespace dm::testing_fleet {

using testing_commands::Child;
using testing_commands::RunResult;

class FleetTest : public ::testing::Test {
 protected:
  // A fleet of `hosts` ML servers, each configured with `extra` YAML.
  void StartFleet(int hosts, const std::string& nas_rate, const std::string& extra);
  void StartFleet(const FleetOptions& options, const std::string& extra);
  void TearDown() override;

  // A dataset on the NAS: one file of `bytes` random bytes; returns them.
  std::string MakeNasDataset(const std::string& name, size_t bytes);
  // Whether ML host i holds `name` with exactly `content` as its file.
  bool HasCopy(int i, const std::string& name, const std::string& content) const;
  bool Absent(int i, const std::string& name) const;

  std::unique_ptr<Child> Start(int host, const std::vector<std::string>& args);
  RunResult Run(int host, const std::vector<std::string>& args);
  // Any program (argv[0] by its path) in ML host i's namespace.
  RunResult RunOn(int host, const std::vector<std::string>& argv);

  std::unique_ptr<Fleet> fleet_;
  std::vector<std::string> configs_;
};

// Status and both outputs, for failure messages.
std::string Describe(const RunResult& r);

// The JSON log records (LOG_FORMAT=json) in `log` whose "msg" is `msg`.
std::vector<nlohmann::json> Records(const std::string& log, const std::string& msg);

}  // namespace dm::testing_fleet
