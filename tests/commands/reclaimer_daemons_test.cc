// Four daemons on one Redis, each with its own configuration and host_id
// and a short reclaim_interval_seconds: the pass records show one pass per
// period among them, and when the leader's process is SIGKILLed another
// daemon's pass follows within a period and the lease.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "command_env.h"

namespace dm::testing_commands {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPeriodSeconds = 2;
constexpr int64_t kPeriodMs = kPeriodSeconds * 1000;
constexpr int64_t kLeaseMs = kPeriodMs / 2;  // the leader's lease: half a period
constexpr int64_t kBeatMs = kPeriodMs / 4;
// Two passes are at least a period apart, less half a beat.
constexpr int64_t kMinGapMs = kPeriodMs - kBeatMs / 2;

struct PassRecord {
  std::string holder;  // "<host>:<pid>:<random>"
  int64_t started_ms = 0;
};

class ReclaimerDaemonsTest : public CommandEnv {
 protected:
  // The pass records, oldest first.
  std::vector<PassRecord> Passes() {
    std::vector<PassRecord> out;
    Result<std::string> n = redis_->RawCommand({"LLEN", "ml:reclaim:passes"});
    if (!n.ok() || n->size() < 2) return out;
    const long count = std::strtol(n->c_str() + 1, nullptr, 10);
    for (long i = count - 1; i >= 0; --i) {
      Result<std::string> r = redis_->RawCommand({"LINDEX", "ml:reclaim:passes", std::to_string(i)});
      if (!r.ok()) continue;
      auto j = nlohmann::json::parse(*r, nullptr, false);
      if (!j.is_object()) continue;
      out.push_back({j["holder"].get<std::string>(), j["started_ms"].get<int64_t>()});
    }
    return out;
  }

  // Waits until a record satisfies `done` (given every record so far).
  bool WaitForPasses(const std::function<bool(const std::vector<PassRecord>&)>& done,
                     seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done(Passes())) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Redis's clock in milliseconds (the clock the pass records use).
  int64_t RedisMillis() {
    Result<std::string> r = redis_->RawCommand({"EVAL",
                                                "local t = redis.call('TIME') return "
                                                "tonumber(t[1]) * 1000 + "
                                                "math.floor(tonumber(t[2]) / 1000)",
                                                "0"});
    EXPECT_TRUE(r.ok());
    return r.ok() && r->size() > 1 ? std::strtoll(r->c_str() + 1, nullptr, 10) : 0;
  }

  static pid_t PidOf(const std::string& token) {
    const size_t a = token.find(':');
    const size_t b = token.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) return -1;
    return static_cast<pid_t>(std::strtol(token.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
  }

  // Passes at least a period apart (less half a beat); and no period
  // without a pass while the leader lives (the due pass comes with its next
  // beat; a loaded machine's slack), save across `killed_ms`.
  static void ExpectOnePerPeriod(const std::vector<PassRecord>& passes, int64_t killed_ms = 0) {
    for (size_t i = 1; i < passes.size(); ++i) {
      const int64_t gap = passes[i].started_ms - passes[i - 1].started_ms;
      EXPECT_GE(gap, kMinGapMs) << "pass " << i << " of " << passes[i].holder;
      const bool across = passes[i - 1].started_ms <= killed_ms && passes[i].started_ms > killed_ms;
      if (!across) {
        EXPECT_LT(gap, 3 * kPeriodMs) << "pass " << i << " of " << passes[i].holder;
      }
    }
  }
};

TEST_F(ReclaimerDaemonsTest, OnePassPerPeriodAndAnotherDaemonAfterASigkill) {
  MakeNasDataset("d", 16);
  std::vector<std::unique_ptr<Child>> daemons;
  for (int i = 0; i < 4; ++i) {
    const std::string host = "ml" + std::to_string(i);
    WriteFile(host + ".yaml", "host_id: " + host + "\nml_data_dir: \"ml " + host +
                                  "\"\nnas_data_dir: \"" + kNasDir + "\"\nredis_addr: \"" +
                                  redis_->addr() + "\"\nreclaim_interval_seconds: " +
                                  std::to_string(kPeriodSeconds) + "\n");
    daemons.push_back(Start({"--config", host + ".yaml", "daemon"}));
    ASSERT_NE(daemons.back(), nullptr);
  }
  auto pid_index = [&](const std::string& token) -> int {
    for (size_t i = 0; i < daemons.size(); ++i) {
      if (daemons[i] && daemons[i]->pid() == PidOf(token)) return static_cast<int>(i);
    }
    return -1;
  };

  // An expired task for the passes to find.
  ASSERT_TRUE(redis_
                  ->RawCommand({"SET", "ml:task:t1",
                                R"({"id":"t1","job_name":"j","status":"running",)"
                                R"("leased_by":"w","lease_expiry":"2001-01-01T00:00:00Z",)"
                                R"("max_retries":3})"})
                  .ok());
  ASSERT_TRUE(WaitForPasses([](const auto& p) { return p.size() >= 6; }, seconds(120)))
      << Passes().size() << " passes\n" << daemons[0]->err();
  std::vector<PassRecord> passes = Passes();
  ExpectOnePerPeriod(passes);
  for (const PassRecord& p : passes) EXPECT_GE(pid_index(p.holder), 0) << p.holder;
  EXPECT_EQ(redis_->RawCommand({"ZCARD", "ml:queue"}).value(), ":1");  // reclaimed once

  // SIGKILL the leader: its lease is never given back.
  Result<std::string> leader = redis_->RawCommand({"GET", "ml:reclaim:leader"});
  ASSERT_TRUE(leader.ok());
  const int gone = pid_index(*leader);
  ASSERT_GE(gone, 0) << *leader;
  const size_t before = Passes().size();
  const int64_t killed_ms = RedisMillis();
  daemons[static_cast<size_t>(gone)]->Signal(SIGKILL);
  EXPECT_EQ(daemons[static_cast<size_t>(gone)]->Wait(seconds(30)), 128 + SIGKILL);

  // The first pass of another daemon, and two more after it.
  ASSERT_TRUE(WaitForPasses(
      [&](const std::vector<PassRecord>& p) {
        size_t later = 0;
        for (const PassRecord& r : p) later += r.started_ms > killed_ms && r.holder != *leader;
        return later >= 3;
      },
      seconds(120)))
      << Passes().size() << " passes, " << before << " before the kill";
  passes = Passes();
  ExpectOnePerPeriod(passes, killed_ms);
  const PassRecord* next = nullptr;
  for (const PassRecord& r : passes) {
    if (r.started_ms > killed_ms) {
      if (next == nullptr) next = &r;
      EXPECT_NE(r.holder, *leader);
      EXPECT_GE(pid_index(r.holder), 0) << r.holder;
    }
  }
  ASSERT_NE(next, nullptr);
  // Within a period and the lease, plus a beat to notice it (on Redis's
  // clock), with a loaded machine's slack.
  EXPECT_LE(next->started_ms - killed_ms, kPeriodMs + kLeaseMs + kBeatMs + 5000)
      << next->holder;
  std::cout << "SIGKILL of the leader to the next pass: " << next->started_ms - killed_ms
            << " ms (period " << kPeriodMs << " ms)\n";

  for (size_t i = 0; i < daemons.size(); ++i) {
    if (static_cast<int>(i) == gone) continue;
    daemons[i]->Signal(SIGTERM);
    EXPECT_EQ(daemons[i]->Wait(seconds(60)), 0) << daemons[i]->err();
  }
}

}  // namespace
}  // namespace dm::testing_commands
