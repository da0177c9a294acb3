// A fleet in local mode: several configurations on one machine, each with
// its own ml_data_dir and host_id and the same NAS directory and Redis,
// share the registry, the locations and the NAS transfer cap.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_env.h"

namespace dm::testing_commands {
namespace {

class LocalFleetTest : public CommandEnv {
 protected:
  // <host>.yaml: its own data directory "ml <host>" and host_id.
  void WriteHostConfig(const std::string& host, const std::string& extra = "") {
    WriteFile(host + ".yaml", "host_id: " + host + "\nml_data_dir: \"ml " + host +
                                  "\"\nnas_data_dir: \"" + kNasDir + "\"\nredis_addr: \"" +
                                  redis_->addr() + "\"\n" + extra);
  }
  RunResult On(const std::string& host, std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", host + ".yaml"});
    return Run(args);
  }
};

TEST_F(LocalFleetTest, ConfigurationsOnOneMachineFormAFleet) {
  for (const char* host : {"alpha", "beta"}) WriteHostConfig(host, "nas_max_transfers: 1\n");
  MakeNasDataset("common", 4096);
  MakeNasDataset("only", 4096);

  RunResult r = On("alpha", {"fetch", "j", "common", "only"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  r = On("beta", {"fetch", "j", "common"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The cap's slots are given back once the copies are done.
  EXPECT_EQ(redis_->RawCommand({"ZCARD", "ml:slots:nas::" + Path(kNasDir) + ":holders"}).value(),
            ":0");

  r = On("beta", {"locate", "common"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "alpha\nbeta\n");
  r = On("alpha", {"locate", "--json", "only"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "{\"dataset\":\"only\",\"hosts\":[\"alpha\"],\"stale\":[],\"error\":null}\n");

  r = On("alpha", {"fleet", "--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["hosts"].size(), 2u) << r.out;
  EXPECT_EQ(doc["hosts"][0]["host_id"], "alpha");
  EXPECT_EQ(doc["hosts"][0]["datasets"], 2);
  EXPECT_EQ(doc["hosts"][0]["held"], 2);
  EXPECT_GE(doc["hosts"][0]["used_bytes"].get<int64_t>(), 8192);  // as the NAS sized them
  EXPECT_EQ(doc["hosts"][0]["http_addr"], nullptr);
  EXPECT_EQ(doc["hosts"][1]["host_id"], "beta");
  EXPECT_EQ(doc["hosts"][1]["datasets"], 1);
  EXPECT_GT(doc["hosts"][1]["free_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(redis_->RawCommand({"TTL", "ml:host:beta"}).value().substr(0, 1), ":");

  r = On("alpha", {"fleet"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(
      r.out.substr(0, r.out.find('\n')),
      "HOST   DATASETS  HELD   USED GB  BUDGET GB   FREE GB  INCOMING MB  HTTP                 "
      "  SEEN");
}

}  // namespace
}  // namespace dm::testing_commands
