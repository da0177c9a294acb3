/*
 * Checks when ExecWithMetrics logs, what the record holds and that the callback's result comes
 * back intact. The table test feeds it a scripted clock and collects the log text in a string,
 * which ParseLines turns into JSON to compare; the second test uses the real clock with a logger
 * that drops DEBUG.
 */
#include "telemetry/exec_metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace dm {
namespace {

using namespace std::chrono_literals;

// Expects one JSON object per line; parse throws on anything else, which fails the test.
std::vector<nlohmann::json> ParseLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  return lines;
}

TEST(ExecWithMetricsTest, LogsOnlyPastTheThreshold) {
  struct Case {
    Duration elapsed, threshold;
    bool fails;
    bool logged;
    int64_t latency_ms;
  };
  // Pairs sit on both sides of the threshold: 250 ms against 250 ms stays silent, one nanosecond
  // more is logged. Latency is cut to whole milliseconds, so 1999999 us reads 1999. The last case
  // fails quickly, showing that an error alone doesn't cause a record.
  const Case cases[] = {
      {0ns, 0ns, false, false, 0},        {1ns, 0ns, false, true, 0},
      {250ms, 250ms, false, false, 0},    {250ms + 1ns, 250ms, false, true, 250},
      {1999999us, 0ns, true, true, 1999}, {2h, 1s, true, true, 7200000},
      {10ms, 1s, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::nanoseconds(c.elapsed).count());
    std::string out;
    Logger log = Logger::NewLogger(-4, true, [&](std::string_view l) { out += l; });
    SteadyTime t0 = SteadyTime() + 1000h;
    int reads = 0;
    // The first read gives the start and later ones the end, so the measured time is exactly
    // c.elapsed without sleeping.
    auto now = [&] { return reads++ == 0 ? t0 : t0 + c.elapsed; };
    Error failure("exit status 23", ErrorKind::kIO);
    CommandResult got = ExecWithMetrics(
        log, "dataset transfer", c.threshold,
        [&] {
          CommandResult r;
          r.output = "rsync: some output\n";
          if (c.fails) r.status = failure;
          return r;
        },
        now);

    EXPECT_EQ(got.output, "rsync: some output\n");
    ASSERT_EQ(got.ok(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(got.status.error().message(), "exit status 23");
      EXPECT_TRUE(got.status.error().Is(ErrorKind::kIO));
    }

    auto lines = ParseLines(out);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << out;
    if (!c.logged) continue;
    const auto& j = lines[0];
    EXPECT_EQ(j["level"], "DEBUG");
    EXPECT_EQ(j["msg"], "ssh exec");
    EXPECT_EQ(j["latency_ms"], c.latency_ms);
    EXPECT_EQ(j["command"], "dataset transfer");
    EXPECT_EQ(j.contains("error"), c.fails);
    if (c.fails) {
      EXPECT_EQ(j["error"], "exit status 23");
    }
    // Only these fields, in this order.
    EXPECT_EQ(j.size(), c.fails ? 6u : 5u);
    // Field order is checked on the raw text, because nlohmann::json sorts object keys by default
    // and the parsed value no longer shows it.
    EXPECT_LT(out.find("\"latency_ms\""), out.find("\"command\""));
    if (c.fails) {
      EXPECT_LT(out.find("\"command\""), out.find("\"error\""));
    }
  }
}

TEST(ExecWithMetricsTest, RealClockAndInfoLoggerStayQuiet) {
  std::string out;
  Logger info = Logger::NewLogger(0, false, [&](std::string_view l) { out += l; });
  int calls = 0;
  // No clock is passed, so this runs the fallback to steady_clock.
  CommandResult r = ExecWithMetrics(info, "x", 0ns, [&] {
    ++calls;
    return CommandResult{"ok", OkStatus()};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.output, "ok");
  EXPECT_EQ(out, "") << "DEBUG is below an INFO logger";
}

}  // namespace
}  // namespace dm
