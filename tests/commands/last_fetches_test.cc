// The status page's last fetches outlive the daemon and show the command
// line's: a fetch asked of one daemon, then a CLI fetch while no daemon
// runs, then a new daemon on the same configuration and Redis shows both,
// each labelled by the record it came from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "page_scene.h"

namespace dm::testing_commands {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// The text of each row of the page's #fetches table, tags dropped.
std::vector<std::string> FetchRows(const std::string& html) {
  std::vector<std::string> rows;
  const size_t table = html.find("<table class=\"rows\" id=\"fetches\">");
  if (table == std::string::npos) return rows;
  const std::string body = html.substr(table, html.find("</table>", table) - table);
  const std::regex row("<tr><th scope=\"row\">([\\s\\S]*?)</tr>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator();
       ++it) {
    rows.push_back(std::regex_replace((*it)[1].str(), std::regex("<[^>]*>"), " "));
  }
  return rows;
}

using LastFetchesTest = StatusPageTest;

TEST_F(LastFetchesTest, ARestartedDaemonShowsThePreviousFetchesAndTheCommandLines) {
  MakeNasDataset("api-set", 2048);
  MakeNasDataset("cli-set", 3072);
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection());
  ASSERT_NE(daemon, nullptr);
  CurlRequest ask;
  ask.method = "POST";
  ask.url = base_ + "/v1/fetch";
  ask.headers = {std::string("X-API-Key: ") + kEngineerKey, "Content-Type: application/json"};
  ask.body = R"({"job": "job-api", "datasets": ["api-set"]})";
  CurlReply queued = Curl(ask);
  ASSERT_EQ(queued.status, 202) << queued.Describe();
  const std::string id = nlohmann::json::parse(queued.body)["fetches"][0]["id"];
  const std::string viewer = std::string("X-API-Key: ") + kViewerKey;
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  std::string state;
  while (state != "copied" && std::chrono::steady_clock::now() < until) {
    CurlReply r = Get("/v1/fetches/" + id, {viewer});
    if (r.status == 200) state = nlohmann::json::parse(r.body)["state"];
    if (state != "copied") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(state, "copied");
  StopDaemon(*daemon);

  RunResult cli =
      Run({"--config", "c.yaml", "--api-key", kAdminKey, "fetch", "job-cli", "cli-set"});
  ASSERT_EQ(cli.status, 0) << Describe(cli);

  daemon = StartDaemon(AuthSection());
  ASSERT_NE(daemon, nullptr);
  CurlReply page = Get("/", {viewer});
  ASSERT_EQ(page.status, 200) << page.Describe();
  const std::vector<std::string> rows = FetchRows(page.body);
  ASSERT_EQ(rows.size(), 2u) << page.body;
  // The CLI's copy, from its transfer record, and the API's fetch from
  // before the restart, whose own copy's transfer record is not listed
  // again. (Both started within a second or so: their order is not asked.)
  const auto cli_row = std::find_if(
      rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("cli-set ", 0) == 0; });
  const auto api_row = std::find_if(
      rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("api-set ", 0) == 0; });
  ASSERT_NE(cli_row, rows.end()) << page.body;
  ASSERT_NE(api_row, rows.end()) << page.body;
  EXPECT_THAT(*cli_row, ::testing::MatchesRegex(
                            "cli-set .*job-cli .*completed .* [0-9.]+ KiB .*transfer record .*from "
                            "nas.*"));
  EXPECT_THAT(*api_row, ::testing::MatchesRegex("api-set .*job-api .*copied .*API.*"));
  EXPECT_THAT(*api_row, ::testing::Not(HasSubstr("transfer record")));
  StopDaemon(*daemon);
}

}  // namespace
}  // namespace dm::testing_commands
