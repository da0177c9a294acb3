// What the fleet tests share: a fleet of ML servers with one data_manager
// configuration each, datasets on its NAS, and the built binary run on a
// host (inside its namespace, with that host's HOME for known_hosts).
#pragma once

#include <gtest/gtest.h>

#include <memory>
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
  void TearDown() override;

  // A dataset on the NAS: one file of `bytes` random bytes; returns them.
  std::string MakeNasDataset(const std::string& name, size_t bytes);
  // Whether ML host i holds `name` with exactly `content` as its file.
  bool HasCopy(int i, const std::string& name, const std::string& content) const;
  bool Absent(int i, const std::string& name) const;

  std::unique_ptr<Child> Start(int host, const std::vector<std::string>& args);
  RunResult Run(int host, const std::vector<std::string>& args);

  std::unique_ptr<Fleet> fleet_;
  std::vector<std::string> configs_;
};

// Status and both outputs, for failure messages.
std::string Describe(const RunResult& r);

}  // namespace dm::testing_fleet
