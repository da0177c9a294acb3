// The fleet view on a fleet of two ML servers: after each step (fetches,
// a release and a cleanup on one host, a dataset gone behind the
// program's back) `fleet --json` and `locate` say what the disks hold, and
// a dataset of one name on two hosts is archived on one while the other
// keeps its copy and its hold.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fleet_run.h"

namespace dm::testing_fleet {
namespace {

using ojson = nlohmann::ordered_json;
// host id -> {datasets, held}.
using HostCounts = std::map<std::string, std::pair<int64_t, int64_t>>;

class FleetViewTest : public FleetTest {
 protected:
  // What `fleet --json` on `host` reports.
  HostCounts View(int host) {
    RunResult r = Run(host, {"fleet", "--json"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    HostCounts out;
    ojson doc = ojson::parse(r.out, nullptr, false);
    if (!doc.is_object()) {
      ADD_FAILURE() << Describe(r);
      return out;
    }
    for (const ojson& h : doc["hosts"]) {
      out[h["host_id"].get<std::string>()] = {h["datasets"].get<int64_t>(),
                                              h["held"].get<int64_t>()};
      EXPECT_GE(h["age_seconds"].get<int64_t>(), 0);
      EXPECT_EQ(h["budget_bytes"].get<int64_t>(), int64_t{100} << 30);
    }
    return out;
  }

  std::string Locate(int host, const std::string& name) {
    RunResult r = Run(host, {"locate", name});
    EXPECT_EQ(r.status, 0) << Describe(r);
    return r.out;
  }
};

TEST_F(FleetViewTest, FleetAndLocateSayWhatTheDisksHold) {
  StartFleet(2, "1gbit", "");
  if (fleet_ == nullptr) return;
  const std::string shared = MakeNasDataset("shared", 64 << 10);
  const std::string solo = MakeNasDataset("solo", 32 << 10);

  RunResult r = Run(0, {"fetch", "job0", "shared", "solo"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  r = Run(1, {"fetch", "job1", "shared"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(View(0), (HostCounts{{"ml0", {2, 2}}, {"ml1", {1, 1}}}));
  EXPECT_EQ(View(1), View(0)) << "every host sees the same fleet";
  EXPECT_EQ(Locate(1, "shared"), "ml0\nml1\n");
  EXPECT_EQ(Locate(1, "solo"), "ml0\n");
  EXPECT_EQ(Locate(0, "unknown"), "");

  // host 0 lets go of "shared", which is past the age limit: its cleanup
  // archives its own copy; host 1 keeps its copy and its hold.
  r = Run(0, {"release", "job0", "shared"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  ASSERT_EQ(fleet_->redis()
                .RawCommand({"SET", "ml:dataset:shared",
                             "{\"name\":\"shared\",\"size_bytes\":65536,\"location\":\"ml\","
                             "\"last_access\":\"2020-01-01T00:00:00Z\"}"})
                .value(),
            "+OK");
  r = Run(0, {"cleanup", "--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(Absent(0, "shared"));
  EXPECT_TRUE(HasCopy(0, "solo", solo));
  EXPECT_TRUE(HasCopy(1, "shared", shared));
  EXPECT_EQ(fleet_->redis().RawCommand({"ZCARD", "ml:holds:ml1:shared"}).value(), ":1");
  EXPECT_EQ(Locate(0, "shared"), "ml1\n");
  EXPECT_EQ(View(1), (HostCounts{{"ml0", {1, 1}}, {"ml1", {1, 1}}}));

  // A copy removed behind the program's back leaves the locations with
  // the host's next listing.
  std::error_code ec;
  std::filesystem::remove_all(fleet_->ml_data_dir(1) + "/shared", ec);
  r = Run(1, {"list"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(Locate(0, "shared"), "");
  EXPECT_EQ(View(0), (HostCounts{{"ml0", {1, 1}}, {"ml1", {0, 0}}}));
}

}  // namespace
}  // namespace dm::testing_fleet
