// One reclamation pass per period among many queues on one Redis (as many
// daemons would run them): the pass records show the passes at least a
// period apart, and when the leader's queue goes, another queue's pass
// follows within about a period.
#include "queue/reclaim_leader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using std::chrono::milliseconds;

struct PassRecord {
  std::string holder;
  int64_t started_ms = 0;
};

// The pass records, oldest first.
std::vector<PassRecord> Passes(RedisServer& server) {
  std::vector<PassRecord> out;
  Result<std::string> n = server.RawCommand({"LLEN", "ml:reclaim:passes"});
  if (!n.ok() || n->size() < 2) return out;
  const long count = std::strtol(n->c_str() + 1, nullptr, 10);
  for (long i = count - 1; i >= 0; --i) {
    Result<std::string> r = server.RawCommand({"LINDEX", "ml:reclaim:passes", std::to_string(i)});
    if (!r.ok()) continue;
    auto j = nlohmann::json::parse(*r, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({j["holder"].get<std::string>(), j["started_ms"].get<int64_t>()});
  }
  return out;
}

bool WaitForPasses(RedisServer& server, size_t n, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Passes(server).size() >= n) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(ReclaimLeaderTest, OnePassPerPeriodAndATakeoverWhenTheLeaderGoes) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  constexpr auto kPeriod = milliseconds(400);
  // The claim's slack: half a beat (a beat is a quarter period).
  constexpr int64_t kMinGapMs = 400 - 50;
  std::vector<std::unique_ptr<TaskQueue>> queues;
  for (int i = 0; i < 4; ++i) {
    QueueConfig cfg;
    cfg.RedisAddr = (*server)->addr();
    cfg.ReclaimInterval = kPeriod;
    auto q = NewTaskQueue(cfg);
    ASSERT_TRUE(q.ok()) << q.error().message();
    queues.push_back(std::move(*q));
  }
  ASSERT_TRUE(WaitForPasses(**server, 6, std::chrono::seconds(60)));
  std::vector<PassRecord> passes = Passes(**server);
  for (size_t i = 1; i < passes.size(); ++i) {
    EXPECT_GE(passes[i].started_ms - passes[i - 1].started_ms, kMinGapMs) << "pass " << i;
  }

  // The leader goes without a word (its lease is not given back).
  const std::string leader = passes.back().holder;
  size_t gone = queues.size();
  for (size_t i = 0; i < queues.size(); ++i) {
    if (queues[i]->reclaimer_token() == leader) gone = i;
  }
  ASSERT_LT(gone, queues.size()) << leader;
  const size_t before = passes.size();
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(queues[gone]->Close().ok());
  ASSERT_TRUE(WaitForPasses(**server, std::min<size_t>(before + 2, 100), std::chrono::seconds(60)));
  passes = Passes(**server);
  const auto took_over_after = std::chrono::steady_clock::now() - closed_at;
  EXPECT_NE(passes.back().holder, leader);
  // The lease (half a period), a beat and the period's due time, with a
  // loaded machine's slack.
  EXPECT_LT(took_over_after, std::chrono::seconds(10));
  for (size_t i = 1; i < passes.size(); ++i) {
    EXPECT_GE(passes[i].started_ms - passes[i - 1].started_ms, kMinGapMs) << "pass " << i;
  }
  for (auto& q : queues) (void)q->Close();
}

}  // namespace
}  // namespace dm
