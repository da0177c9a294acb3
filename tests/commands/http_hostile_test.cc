// The built daemon's HTTP server under hostile clients on loopback. For
// each kind of attack, while it goes on: /healthz from a fresh client
// answers, the daemon's resident memory grows by less than 64 MiB,
// SIGTERM ends it with status 0 within a bound, and nothing in the data
// directory is half moved. The counts are the full ones of the attack
// table except where the descriptor limit is lower (then scaled, and
// said) and in the sanitizer build (below). Each row prints its figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "command_env.h"
#include "common/file_io.h"
#include "hostile_clients.h"
#include "proc_scan.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every probe must be answered (within its 5 s timeout) and the exit come
// within a bound generous for a loaded 2-core machine under a sanitizer;
// the figures against the targets (100 ms at the 99th percentile, 1 s to
// exit) are printed, not judged.
constexpr size_t kRssGrowthBound = 64u << 20;
// AddressSanitizer keeps freed memory in quarantine (hundreds of MiB) and
// shadows the rest, so there the growth is printed but not judged.
// The sanitizer build also holds fewer idle connections (3,000), to keep
// the suite's time; the release build holds the full 10,000.
// Under the sanitizer the exit has taken up to 4.6 s on two loaded cores
// (under 0.3 s in the release build), so the bound there is wider. The
// daemon's own shutdown is not what takes it: its last record ("data
// manager shut down gracefully") comes within 0.75 s of the signal there
// too, and the rest is the process ending after main returns (the
// sanitizer's leak check and teardown of its shadow memory), which grows
// with the heap the attack left. Each row prints both times.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeRss = false;
constexpr size_t kIdleConnections = 3000;
constexpr auto kExitBound = seconds(15);
#else
constexpr bool kJudgeRss = true;
constexpr size_t kIdleConnections = 10000;
constexpr auto kExitBound = seconds(5);
#endif

std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) {
      Result<std::string> text = ReadWholeFile(it->path().string());
      out[fs::relative(it->path(), root).string()] = text.ok() ? *text : "(unreadable)";
    }
  }
  return out;
}

// Seconds since the epoch of a record's RFC 3339 "time", or -1.
double RecordSeconds(const ojson& record) {
  const std::string t = record.value("time", "");
  std::tm tm{};
  if (t.size() < 20 || strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  double seconds = static_cast<double>(timegm(&tm));
  if (t[19] == '.')
    seconds += std::atof(t.substr(19, t.find_first_not_of("0123456789", 20) - 19).c_str());
  return seconds;
}

class HttpHostileTest : public CommandEnv {};

TEST_F(HttpHostileTest, TheServerHoldsUnderEachAttack) {
  const size_t fds = RaiseOpenFileLimit();
  using Counter = std::atomic<size_t> AttackStats::*;
  struct Row {
    AttackKind kind;
    size_t clients;
    Counter refusal;  // the answer it must meet, or nullptr
  };
  // Idle connections need a descriptor each on both sides.
  const size_t idle = std::min<size_t>(kIdleConnections, fds > 2000 ? fds - 1000 : fds / 2);
  if (idle < kIdleConnections) {
    std::printf("descriptor limit %zu: %zu idle connections instead of %zu\n", fds, idle,
                kIdleConnections);
  }
  const std::vector<Row> rows = {
      {AttackKind::kSlowHeaders, 1000, nullptr},
      {AttackKind::kChunkedFlood, 100, &AttackStats::statuses_413},
      {AttackKind::kHugeHeaders, 100, &AttackStats::statuses_431},
      {AttackKind::kIdle, idle, nullptr},
      {AttackKind::kGarbage, 100, &AttackStats::statuses_400},
      {AttackKind::kHalfClosed, 100, &AttackStats::closed_by_server},
  };
  WriteFile(std::string(kMlDir) + "/kept/part-0", std::string(4096, 'k'), 0644);
  WriteConfig("http_listen: \"127.0.0.1:0\"\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(AttackName(row.kind));
    const auto ml_before = Tree(Path(kMlDir));
    std::unique_ptr<Child> daemon = Start({"--config", "c.yaml", "daemon"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->WaitForStderr("cleanup configuration", seconds(30))) << daemon->err();
    ASSERT_TRUE(daemon->WaitUntilCatching({SIGINT, SIGTERM}, seconds(30)));
    std::vector<ojson> serving = RecordsWith(Records(daemon->err()), "serving HTTP");
    ASSERT_EQ(serving.size(), 1u) << daemon->err();
    const std::string addr = serving[0]["addr"].get<std::string>();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

    // Warm, then the resting size.
    ProbeFigures warm = Probe(port, "/healthz", 20, milliseconds(5000));
    ASSERT_EQ(warm.ok, warm.probes) << warm.first_failure;
    const size_t rss_before = ResidentBytes(daemon->pid());

    Attack attack(row.kind, row.clients, port);
    ASSERT_TRUE(attack.WaitReady(seconds(60)));
    ProbeFigures during = Probe(port, "/healthz", 100, milliseconds(5000));
    const size_t peak = PeakResidentBytes(daemon->pid());

    const auto t0 = std::chrono::steady_clock::now();
    const double signalled =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    daemon->Signal(SIGTERM);
    const int status = daemon->Wait(seconds(30));
    const auto took = std::chrono::steady_clock::now() - t0;
    attack.Stop();
    // The daemon's own shutdown: from the signal to its last record.
    std::vector<ojson> last =
        RecordsWith(Records(daemon->err()), "data manager shut down gracefully");
    const double shutdown_ms = last.empty() ? -1 : 1000 * (RecordSeconds(last.back()) - signalled);

    const AttackStats& s = attack.stats();
    std::printf(
        "hostile row \"%s\" x%zu: healthz %zu/%zu ok, p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
        "RSS %.1f MiB -> peak %.1f MiB; exit %d after %lld ms (last record after %.0f ms); "
        "connections %zu (failed %zu), "
        "413 %zu, 431 %zu, 400 %zu, 503 %zu, closed %zu\n",
        AttackName(row.kind), row.clients, during.ok, during.probes, during.p50_ms, during.p99_ms,
        during.max_ms, static_cast<double>(rss_before) / (1 << 20),
        static_cast<double>(peak) / (1 << 20), status,
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()), shutdown_ms,
        s.connections.load(), s.failed_connects.load(), s.statuses_413.load(),
        s.statuses_431.load(), s.statuses_400.load(), s.statuses_503.load(),
        s.closed_by_server.load());

    EXPECT_EQ(during.ok, during.probes) << during.first_failure;
    if (kJudgeRss) {
      EXPECT_LT(peak - std::min(peak, rss_before), kRssGrowthBound);
    }
    EXPECT_EQ(status, 0) << daemon->err();
    EXPECT_LT(took, kExitBound);
    // Each refusal is the one its attack calls for; the holders' connections
    // all opened.
    if (row.refusal != nullptr) {
      EXPECT_GT((s.*row.refusal).load(), 0u);
      EXPECT_EQ(s.statuses_other.load(), 0u);
    } else {
      EXPECT_EQ(s.failed_connects.load(), 0u);
    }
    // Nothing half moved, nothing left running.
    auto ml_after = Tree(Path(kMlDir));
    EXPECT_EQ(ml_after, ml_before);
    EXPECT_THAT(ProcessesUsing(dir_), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace dm::testing_commands
