// The disk gauges of /metrics against the built daemon: planted datasets
// (one held by a job, one past the age limit), a partial copy under
// .incoming and an archive give the figures the listing and the file
// system give; a cleanup through the API moves them before it answers;
// a change made behind the daemon's back shows within a few scrapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "command_env.h"
#include "common/shell_for_test.h"
#include "common/shell_quote.h"
#include "http_fixture/curl.h"

namespace dm::testing_commands {
namespace {

using std::chrono::seconds;

constexpr char kAdminKey[] = "key-admin-0123456789";
constexpr char kViewerKey[] = "key-viewer-0123456789";      // data:read, metrics:read
constexpr char kEngineerKey[] = "key-engineer-0123456789";  // data:delete

class DiskGaugesTest : public CommandEnv {
 protected:
  std::string Auth() const {
    return "auth:\n  enabled: true\n  api_keys:\n" +
           ApiKeyEntry("admin", kAdminKey, "      admin: true\n") +
           ApiKeyEntry("viewer", kViewerKey, "      roles: [viewer]\n") +
           ApiKeyEntry("engineer", kEngineerKey, "      roles: [data_engineer]\n");
  }

  CurlReply Request(const std::string& method, const std::string& path, const std::string& key) {
    CurlRequest r;
    r.method = method;
    r.url = base_ + path;
    r.headers.push_back("X-API-Key: " + key);
    if (method == "POST") r.body = "";
    return Curl(r);
  }

  // The value of each unlabelled skiffle_ sample of one scrape.
  std::map<std::string, double> Gauges() {
    CurlReply r = Request("GET", "/metrics", kViewerKey);
    EXPECT_EQ(r.status, 200) << r.Describe();
    std::map<std::string, double> out;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      const size_t blank = line.find(' ');
      if (line.rfind("skiffle_", 0) != 0 || blank == std::string::npos || line.find('{') < blank) {
        continue;
      }
      out[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
    }
    return out;
  }

  // Bytes under `rel` as du -sb counts them.
  double Du(const std::string& rel) {
    ShellForTest r = RunShellForTest("du -sb " + shellQuote(Path(rel)) + " | cut -f1");
    EXPECT_EQ(r.status, 0);
    return std::strtod(r.out.c_str(), nullptr);
  }

  std::string base_;
};

TEST_F(DiskGaugesTest, FollowTheListingsAndCleanups) {
  const std::string ml = kMlDir;
  MakeNasDataset("held-one", 3000);
  WriteConfig("host_id: gauges-host\n" + Auth());
  RunResult fetched =
      Run({"--config", "c.yaml", "--api-key", kAdminKey, "fetch", "job-7", "held-one"});
  ASSERT_EQ(fetched.status, 0) << Describe(fetched);
  WriteFile(ml + "/stale/part-0", std::string(5000, 's'), 0644);
  WriteFile(ml + "/fresh/part-0", std::string(10, 'f'), 0644);
  Result<std::string> set = redis_->RawCommand(
      {"SET", "ml:dataset:stale",
       R"({"name":"stale","size_bytes":5000,"location":"ml","last_access":"2020-01-01T00:00:00Z"})"});
  ASSERT_TRUE(set.ok() && *set == "+OK");
  WriteFile(ml + "/.incoming/half-done/chunk", std::string(7000, 'i'), 0644);
  WriteFile(ml + "/.archive/20200101-000000/gone/data", std::string(9000, 'a'), 0644);

  WriteConfig(
      "http_listen: \"127.0.0.1:0\"\nhost_id: gauges-host\nmax_size_gb: 3\n"
      "max_age_hours: 24\n" +
      Auth());
  std::string addr;
  std::unique_ptr<Child> daemon =
      StartServingDaemon({"--config", "c.yaml", "--api-key", kAdminKey, "daemon"}, {}, addr);
  ASSERT_NE(daemon, nullptr);
  base_ = "http://" + addr;

  // The first scrape lists; the listing that /v1/datasets then serves is
  // the same one or one of the same tree.
  std::map<std::string, double> g = Gauges();
  CurlReply listed = Request("GET", "/v1/datasets", kViewerKey);
  ASSERT_EQ(listed.status, 200) << listed.Describe();
  const ojson doc = ojson::parse(listed.body);
  double incoming = 0;
  for (const ojson& c : doc["incoming"]) incoming += c["size_bytes"].get<double>();
  EXPECT_EQ(g["skiffle_datasets"], 3);
  EXPECT_EQ(g["skiffle_held_datasets"], 1);
  EXPECT_EQ(g["skiffle_ml_budget_bytes"], 3.0 * (1 << 30));
  EXPECT_EQ(g["skiffle_incoming_bytes"], Du(ml + "/.incoming/half-done"));
  EXPECT_EQ(g["skiffle_incoming_bytes"], incoming);
  EXPECT_EQ(g["skiffle_ml_used_bytes"], doc["total_bytes"].get<double>() + incoming);
  EXPECT_EQ(g["skiffle_archive_bytes"], Du(ml + "/.archive"));
  EXPECT_GT(g["skiffle_archive_bytes"], 9000);
  // Free space moves with everything else on the machine: within 1 GiB.
  struct statvfs fs {};
  ASSERT_EQ(statvfs(Path(ml).c_str(), &fs), 0);
  const double free_now = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  EXPECT_GT(g["skiffle_ml_free_bytes"], 0);
  EXPECT_NEAR(g["skiffle_ml_free_bytes"], free_now, double(1 << 30));

  // The cleanup archives "stale"; the gauges say so when it answers.
  const double archive_before = g["skiffle_archive_bytes"];
  const double used_before = g["skiffle_ml_used_bytes"];
  CurlReply run = Request("POST", "/v1/cleanup", kEngineerKey);
  ASSERT_EQ(run.status, 200) << run.Describe();
  ASSERT_EQ(ojson::parse(run.body)["archived"].size(), 1u) << run.body;
  g = Gauges();
  EXPECT_EQ(g["skiffle_datasets"], 2);
  EXPECT_EQ(g["skiffle_held_datasets"], 1);
  EXPECT_EQ(g["skiffle_ml_used_bytes"], used_before - 5000);
  EXPECT_EQ(g["skiffle_archive_bytes"], Du(ml + "/.archive"));
  EXPECT_GT(g["skiffle_archive_bytes"], archive_before + 5000);

  // A dataset that appears behind the daemon's back shows once the gauges
  // are a few seconds old.
  WriteFile(ml + "/late/part-0", std::string(100, 'l'), 0644);
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < until && g["skiffle_datasets"] != 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    g = Gauges();
  }
  EXPECT_EQ(g["skiffle_datasets"], 3);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(seconds(30)), 0) << daemon->err();
}

}  // namespace
}  // namespace dm::testing_commands
