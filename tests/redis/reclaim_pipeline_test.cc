// The pipelined reclamation pass against the one-round-trip-per-page pass
// on the same records: the data each leaves is the same, row by row, in a
// table of live and expired leases, retries, dead letters and records that
// change between their read and their write, among keys of other programs
// (so that many SCAN pages hold no task key); and a page whose MGET fails in
// the middle of the stream is left to the next pass while the walk goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/manual_clock.h"
#include "queue/reclaim_pass.h"
#include "queue/task.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const Time kNow = Time(seconds(1700000000));

// A clock that runs `hook` once, from the pass, on its n-th read: the pass
// reads it once after the first SCAN page and once per decision.
class HookClock final : public Clock {
 public:
  HookClock(Time t, int n, std::function<void()> hook) : t_(t), n_(n), hook_(std::move(hook)) {}
  Time Now() const override {
    if (++reads_ == n_) hook_();
    return t_;
  }

 private:
  Time t_;
  int n_;
  std::function<void()> hook_;
  mutable std::atomic<int> reads_{0};
};

Task Running(const std::string& id, int64_t retry_count, Time expiry) {
  Task t;
  t.id = id;
  t.job_name = "job-" + id;
  t.status = "running";
  t.priority = 2;
  t.created_at = kNow - hours(3);
  t.leased_by = "w-1";
  t.lease_expiry = expiry;
  t.retry_count = retry_count;
  t.max_retries = 3;
  t.last_error = "earlier";
  return t;
}

class ReclaimPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    auto c = RedisClient::Connect(*RedisOptionsFor(server_->addr(), "", 0));
    ASSERT_TRUE(c.ok());
    redis_ = *c;
  }

  // The records among `others` keys of other programs, so that many SCAN
  // pages hold no task key.
  void Store(const std::map<std::string, std::string>& strings,
             const std::vector<std::string>& queued, int others = 0) {
    std::vector<RedisArgs> batch = {{"FLUSHALL"}};
    for (int i = 0; i < others; ++i) batch.push_back({"SET", "other:" + std::to_string(i), "x"});
    for (const auto& [k, v] : strings) batch.push_back({"SET", k, v});
    for (const std::string& id : queued) batch.push_back({"ZADD", "ml:queue", "2", id});
    ASSERT_TRUE(redis_->Pipeline(ctx_, batch).status.ok());
  }

  // Every key of the queue's and what it holds, as text.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    std::vector<RedisReply> names;
    for (const char* pattern : {"ml:*", "task:*"}) {
      Result<RedisReply> keys = redis_->Do(ctx_, {"KEYS", pattern});
      EXPECT_TRUE(keys.ok());
      if (keys.ok()) names.insert(names.end(), keys->elements.begin(), keys->elements.end());
    }
    for (const RedisReply& k : names) {
      Result<RedisReply> type = redis_->Do(ctx_, {"TYPE", k.str});
      std::string text = type.ok() ? type->str + ":" : "?:";
      Result<RedisReply> v = Result<RedisReply>(Error("unread"));
      if (type.ok() && type->str == "string") v = redis_->Do(ctx_, {"GET", k.str});
      if (type.ok() && type->str == "zset") {
        v = redis_->Do(ctx_, {"ZRANGE", k.str, "0", "-1", "WITHSCORES"});
      }
      if (type.ok() && type->str == "hash") v = redis_->Do(ctx_, {"HGETALL", k.str});
      if (v.ok() && v->kind == RedisReply::Kind::kString) text += v->str;
      if (v.ok() && v->kind == RedisReply::Kind::kArray) {
        std::vector<std::string> parts;
        for (const RedisReply& e : v->elements) parts.push_back(e.str);
        if (type->str == "hash") {
          std::vector<std::string> pairs;
          for (size_t i = 0; i + 1 < parts.size(); i += 2) pairs.push_back(parts[i] + "=" + parts[i + 1]);
          std::sort(pairs.begin(), pairs.end());
          parts = pairs;
        }
        for (const std::string& p : parts) text += p + ",";
      }
      out[k.str] = text;
    }
    return out;
  }

  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> redis_;
  Context ctx_ = Context::Background();
};

TEST_F(ReclaimPipelineTest, BothPassesLeaveTheSameDataRowByRow) {
  enum class Outcome { kUntouched, kRequeued, kDeadLettered, kDeadLetteredBefore, kRefused };
  struct Row {
    std::string id;
    std::string record;  // the stored text
    bool queued;         // in ml:queue before the pass
    Outcome outcome;
  };
  const Time expired = kNow - seconds(5);
  std::vector<Row> rows = {
      {"live", *EncodeTask(Running("live", 0, kNow + hours(1))), false, Outcome::kUntouched},
      {"retry", *EncodeTask(Running("retry", 0, expired)), false, Outcome::kRequeued},
      // A lease-expiry class is retried once; the second expiry is final.
      {"policy", *EncodeTask(Running("policy", 1, expired)), true, Outcome::kDeadLettered},
      {"spent", *EncodeTask(Running("spent", 3, expired)), true, Outcome::kDeadLettered},
      {"done", *EncodeTask(Running("done", 3, expired)), true, Outcome::kDeadLetteredBefore},
      {"moved-retry", *EncodeTask(Running("moved-retry", 0, expired)), false, Outcome::kRefused},
      {"moved-dead", *EncodeTask(Running("moved-dead", 3, expired)), true, Outcome::kRefused},
      {"garbage", "{not json", false, Outcome::kUntouched},
  };
  {
    Task queued = Running("queued", 0, expired);
    queued.status = "queued";
    rows.push_back({"queued", *EncodeTask(queued), true, Outcome::kUntouched});
  }
  for (int i = 0; i < 24; ++i) {
    const std::string id = "more-" + std::to_string(i);
    const bool live = i % 3 == 0;
    rows.push_back({id, *EncodeTask(Running(id, i % 2 == 0 ? 0 : 3, live ? kNow + hours(1) : expired)),
                    i % 2 == 1, live ? Outcome::kUntouched
                                     : (i % 2 == 0 ? Outcome::kRequeued : Outcome::kDeadLettered)});
  }
  std::map<std::string, std::string> strings;
  std::vector<std::string> queued;
  std::map<std::string, std::string> renewed;  // what the worker writes meanwhile
  for (const Row& r : rows) {
    strings["ml:task:" + r.id] = r.record;
    if (r.queued) queued.push_back(r.id);
    if (r.outcome == Outcome::kRefused) {
      Task t = *DecodeTask(r.record);
      t.lease_expiry = kNow + hours(1);
      renewed[r.id] = *EncodeTask(t);
    }
  }
  Task before = Running("done", 3, expired);
  before.status = "failed";
  before.error = "dead-lettered already";
  strings["task:dlq:done"] = *EncodeTask(before);

  struct Run {
    int64_t count;
    bool pipelined;
  };
  std::map<int64_t, std::map<std::string, std::string>> baseline;  // by COUNT
  std::map<int64_t, ReclaimStats> baseline_stats;
  for (const Run run : {Run{1000, false}, Run{1000, true}, Run{1, false}, Run{1, true}}) {
    SCOPED_TRACE(std::string(run.pipelined ? "pipelined" : "sequential") + ", COUNT " +
                 std::to_string(run.count));
    // At COUNT 1 (a walk of COUNT 10), among other programs' keys, so that
    // most SCAN replies hold no task key; at COUNT 1000 alone, one page.
    Store(strings, queued, run.count == 1 ? 3000 : 0);
    // At the first decision a worker renews the moved-* leases (after the
    // pass read them, when they sit on its page or an earlier one), and the
    // script cache is flushed, so every write is first refused NOSCRIPT.
    HookClock clock(kNow, 2, [&] {
      for (const auto& [id, text] : renewed) {
        ASSERT_TRUE(redis_->Set(ctx_, "ml:task:" + id, text).ok());
      }
      ASSERT_TRUE(redis_->Do(ctx_, {"SCRIPT", "FLUSH"}).ok());
    });
    ReclaimStats s =
        RunReclaimPass(*redis_, ctx_, clock, {.scan_count = run.count, .pipelined = run.pipelined});
    ASSERT_TRUE(s.status.ok()) << s.status.error().message();

    const std::map<std::string, std::string> seen = Snapshot();
    for (const Row& r : rows) {
      SCOPED_TRACE(r.id);
      auto at = [&](const std::string& key) {
        auto it = seen.find(key);
        return it == seen.end() ? std::string() : it->second;
      };
      const std::string record = at("ml:task:" + r.id);
      const std::string dlq = at("task:dlq:" + r.id);
      const std::string members = at("ml:queue");
      const bool in_queue = members.find(":" + r.id + ",") != std::string::npos ||
                            members.find("," + r.id + ",") != std::string::npos;
      switch (r.outcome) {
        case Outcome::kUntouched:
          EXPECT_EQ(record, "string:" + r.record);
          EXPECT_EQ(dlq, "");
          EXPECT_EQ(in_queue, r.queued);
          break;
        case Outcome::kRequeued: {
          Result<Task> t = DecodeTask(record.substr(7));
          ASSERT_TRUE(t.ok()) << record;
          EXPECT_EQ(t->status, "queued");
          EXPECT_EQ(t->retry_count, 1);
          EXPECT_EQ(t->last_error, "worker w-1 lease expired");
          EXPECT_TRUE(in_queue);
          EXPECT_NE(at("ml:status:job-" + r.id).find("status=queued"), std::string::npos);
          break;
        }
        case Outcome::kDeadLettered: {
          EXPECT_EQ(record, "string:" + r.record);  // the record's own text stays
          Result<Task> t = DecodeTask(dlq.substr(dlq.find(':') + 1));
          ASSERT_TRUE(t.ok()) << dlq;
          EXPECT_EQ(t->status, "failed");
          EXPECT_FALSE(in_queue);
          break;
        }
        case Outcome::kDeadLetteredBefore:
          EXPECT_EQ(record, "string:" + r.record);
          EXPECT_EQ(dlq, "string:" + *EncodeTask(before));
          EXPECT_TRUE(in_queue);
          break;
        case Outcome::kRefused:
          EXPECT_EQ(record, "string:" + renewed.at(r.id));
          EXPECT_EQ(dlq, "");
          EXPECT_EQ(in_queue, r.queued);
          break;
      }
    }
    // And nothing else: both passes leave the very same data.
    if (!baseline.count(run.count)) {
      baseline[run.count] = seen;
      baseline_stats[run.count] = s;
      continue;
    }
    EXPECT_EQ(seen, baseline[run.count]);
    const ReclaimStats& b = baseline_stats[run.count];
    EXPECT_EQ(s.applied, b.applied);
    EXPECT_EQ(s.requeued, b.requeued);
    EXPECT_EQ(s.dead_lettered, b.dead_lettered);
    if (run.count == 1000) {
      // One page: every row was read before the worker wrote, so the two
      // renewals are refused writes in both.
      EXPECT_EQ(s.keys, b.keys);
      EXPECT_EQ(s.expired, b.expired);
      EXPECT_EQ(s.skipped, 2);
      EXPECT_EQ(b.skipped, 2);
      EXPECT_EQ(s.dead_lettered_before, b.dead_lettered_before);
    }
  }
}

// The pass's user may not read some task records (an ACL), so the MGET of
// every page holding one fails in the middle of the stream. The pass ends
// with that error, in both ways of running it; the pages that could be read
// are decided; a pass with full rights then decides the rest.
TEST_F(ReclaimPipelineTest, APageThatFailsMidStreamIsLeftToTheNextPass) {
  ASSERT_TRUE(redis_
                  ->Do(ctx_, {"ACL", "SETUSER", "reclaimer", "on", ">pw", "resetkeys",
                              "~ml:task:ok-*", "~ml:queue", "~ml:status:*", "~task:dlq:*", "+@all"})
                  .ok());
  RedisOptions o = *RedisOptionsFor(server_->addr(), "", 0);
  o.username = "reclaimer";
  o.password = "pw";
  auto limited = RedisClient::Connect(o);
  ASSERT_TRUE(limited.ok()) << limited.error().message();

  std::map<std::string, std::string> strings;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    const std::string id = (i % 4 == 0 ? "no-" : "ok-") + std::to_string(i);
    ids.push_back(id);
    strings["ml:task:" + id] = *EncodeTask(Running(id, i % 3 == 0 ? 3 : 0, kNow - seconds(5)));
  }
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "sequential");
    Store(strings, {});
    ManualClock clock{kNow};
    ReclaimStats s = RunReclaimPass(**limited, ctx_, clock, {.scan_count = 2, .pipelined = pipelined});
    ASSERT_FALSE(s.status.ok());
    EXPECT_EQ(s.status.error().message().rfind("NOPERM", 0), 0u) << s.status.error().message();
    EXPECT_EQ(s.keys, 60);
    const std::map<std::string, std::string> seen = Snapshot();
    int decided = 0, left = 0;
    for (const std::string& id : ids) {
      const bool changed = seen.at("ml:task:" + id) != "string:" + strings.at("ml:task:" + id) ||
                           seen.count("task:dlq:" + id) > 0;
      if (id.rfind("no-", 0) == 0) {
        EXPECT_FALSE(changed) << id;
      } else {
        ++(changed ? decided : left);
      }
    }
    EXPECT_GT(decided, 0);
    EXPECT_GT(left, 0);  // ok- records that shared a page with a no- one
    EXPECT_EQ(s.applied, decided);
    // (Which records share a page with an unreadable one is the server's
    // SCAN order, which its rehashing moves between the two runs.)
    ReclaimStats rest = RunReclaimPass(*redis_, ctx_, clock, {.scan_count = 2});
    ASSERT_TRUE(rest.status.ok()) << rest.status.error().message();
    EXPECT_EQ(rest.applied + s.applied, 60);
    const std::map<std::string, std::string> after = Snapshot();
    for (const std::string& id : ids) {
      EXPECT_TRUE(after.at("ml:task:" + id) != "string:" + strings.at("ml:task:" + id) ||
                  after.count("task:dlq:" + id) > 0)
          << id;
    }
  }
}

// The pass's connections are killed in the middle of the walk (from the
// server's side, as a proxy or a timeout would): the pass walks again and
// ends with every task requeued once, the writes whose replies were lost
// read back rather than decided twice.
TEST_F(ReclaimPipelineTest, ACutOffWalkStartsAgainAndDecidesEachTaskOnce) {
  constexpr int kTasks = 3000;
  std::map<std::string, std::string> strings;
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = "cut-" + std::to_string(i);
    strings["ml:task:" + id] = *EncodeTask(Running(id, 0, kNow - seconds(5)));
  }
  Store(strings, {});
  auto side = RedisClient::Connect(*RedisOptionsFor(server_->addr(), "", 0));
  ASSERT_TRUE(side.ok());
  HookClock clock(kNow, 1000, [&] {
    Result<RedisReply> killed =
        (*side)->Do(ctx_, {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    ASSERT_TRUE(killed.ok());
    EXPECT_GE(killed->integer, 2);  // the walk's two connections, at least
  });
  ReclaimStats s = RunReclaimPass(*redis_, ctx_, clock, {.scan_count = 100});
  ASSERT_TRUE(s.status.ok()) << s.status.error().message();
  EXPECT_GT(s.keys, kTasks);  // the first walk's keys, and the whole second walk
  EXPECT_LE(s.applied, kTasks);
  EXPECT_GE(s.applied + s.skipped, kTasks);
  Result<RedisReply> queued = redis_->Do(ctx_, {"ZCARD", "ml:queue"});
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->integer, kTasks);
  for (const auto& [key, text] : strings) {
    Result<std::string> now = redis_->Get(ctx_, key);
    ASSERT_TRUE(now.ok()) << key;
    Result<Task> t = DecodeTask(*now);
    ASSERT_TRUE(t.ok()) << key;
    EXPECT_EQ(t->status, "queued") << key;
    EXPECT_EQ(t->retry_count, 1) << key;
  }
}

}  // namespace
}  // namespace dm
