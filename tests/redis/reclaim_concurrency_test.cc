// The lease reclamation beside the other writers of the task records: a
// worker renewing leases during passes, a second reclaimer on the same
// Redis, passes over a task that stays dead-lettered, and a server that
// dies in the middle of a pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/manual_clock.h"
#include "queue/queue_metrics.h"
#include "queue/task_queue.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const Time kNow = Time(seconds(1700000000));

// The metrics a decision moves, read before and after.
struct Counts {
  double expirations, queued, dlq_size;
  std::map<std::string, double> retries, failures, dlq_additions;  // by job / reason

  static Counts Read(const std::vector<std::string>& jobs) {
    const QueueMetrics& m = Metrics();
    Counts c{m.lease_expirations.Value(), m.tasks_queued.Value(), m.dlq_size.Value(), {}, {}, {}};
    for (const std::string& j : jobs) {
      c.retries[j] = m.task_retries.Add({{"job_name", j}, {"failure_class", "unknown"}}).Value();
      c.failures[j] = m.task_failures.Add({{"job_name", j}, {"failure_class", "unknown"}}).Value();
    }
    for (const char* r : {"unknown", "max_retries"}) {
      c.dlq_additions[r] = m.dlq_additions.Add({{"reason", r}}).Value();
    }
    return c;
  }
};

class ReclaimConcurrencyTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> extra = {}) {
    auto s = RedisServer::Start({.password = "", .extra_args = std::move(extra)});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    auto c = RedisClient::Connect(*RedisOptionsFor(server_->addr(), "", 0));
    ASSERT_TRUE(c.ok());
    redis_ = *c;
  }
  void SetUp() override { StartServer(); }

  std::unique_ptr<TaskQueue> Open(const Clock* clock, int64_t scan_count = 0) {
    QueueConfig cfg;
    cfg.RedisAddr = server_->addr();
    cfg.ReclaimInterval = hours(1);
    cfg.MetricsFlushInterval = hours(1);
    cfg.clock = clock;
    cfg.ReclaimScanCount = scan_count;
    auto q = NewTaskQueue(cfg);
    EXPECT_TRUE(q.ok()) << q.error().message();
    return q.ok() ? std::move(*q) : nullptr;
  }

  static Task Running(const std::string& id, const std::string& job, Time expiry) {
    Task t;
    t.id = id;
    t.job_name = job;
    t.status = "running";
    t.priority = 4;
    t.created_at = kNow - hours(2);
    t.leased_by = "w-1";
    t.lease_expiry = expiry;
    t.max_retries = 3;
    return t;
  }

  // Stores the records (and queue members) in pipelines of 1000.
  void StoreAll(const std::vector<std::pair<std::string, std::string>>& records,
                const std::vector<std::string>& queued_ids = {}) {
    std::vector<RedisArgs> batch;
    auto flush = [&] {
      ASSERT_TRUE(redis_->Pipeline(ctx_, batch).status.ok());
      batch.clear();
    };
    for (const auto& [key, value] : records) {
      batch.push_back({"SET", key, value, "EX", "604800"});
      if (batch.size() == 1000) flush();
    }
    for (const std::string& id : queued_ids) {
      batch.push_back({"ZADD", "ml:queue", "4", id});
      if (batch.size() == 1000) flush();
    }
    if (!batch.empty()) flush();
  }

  // What the data holds for each task ID, read in a few pipelines.
  struct Seen {
    std::optional<std::string> record;       // ml:task:<id>
    std::optional<std::string> dead_letter;  // task:dlq:<id>
    bool queued = false;                     // in ml:queue
    std::optional<std::string> status;       // "status" of ml:status:<id>
  };
  std::vector<Seen> Look(const std::vector<std::string>& ids) {
    std::vector<Seen> out(ids.size());
    Result<RedisReply> members = redis_->Do(ctx_, {"ZRANGE", "ml:queue", "0", "-1"});
    EXPECT_TRUE(members.ok());
    std::set<std::string> queue;
    if (members.ok()) {
      for (const RedisReply& m : members->elements) queue.insert(m.str);
    }
    for (size_t at = 0; at < ids.size(); at += 500) {
      const size_t end = std::min(ids.size(), at + 500);
      RedisArgs records = {"MGET"}, dead = {"MGET"};
      std::vector<RedisArgs> commands;
      for (size_t i = at; i < end; ++i) {
        records.push_back("ml:task:" + ids[i]);
        dead.push_back("task:dlq:" + ids[i]);
      }
      commands.push_back(records);
      commands.push_back(dead);
      for (size_t i = at; i < end; ++i)
        commands.push_back({"HGET", "ml:status:" + ids[i], "status"});
      PipelineResult p = redis_->Pipeline(ctx_, commands);
      EXPECT_TRUE(p.status.ok());
      if (!p.status.ok()) return out;
      auto text = [](const RedisReply& r) {
        return r.kind == RedisReply::Kind::kString ? std::optional<std::string>(r.str)
                                                   : std::nullopt;
      };
      for (size_t i = at; i < end; ++i) {
        out[i].record = text(p.replies[0].elements[i - at]);
        out[i].dead_letter = text(p.replies[1].elements[i - at]);
        out[i].status = text(p.replies[2 + i - at]);
        out[i].queued = queue.count(ids[i]) > 0;
      }
    }
    return out;
  }
  std::string Raw(const std::vector<std::string>& args) {
    Result<std::string> r = server_->RawCommand(args);
    return r.ok() ? *r : "error: " + r.error().message();
  }

  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> redis_;
  Context ctx_ = Context::Background();
};

// A worker that is late with its renewals races the passes for the same
// expired leases, round after round. Whoever writes first wins: a lease the
// worker renewed is never requeued or dead-lettered afterwards, and a task
// the pass requeued makes the worker's renewal fail.
TEST_F(ReclaimConcurrencyTest, LeasesRenewedDuringPassesAreNeverReclaimed) {
  constexpr int kTasks = 1000;
  // The worker renews in batches as big as the reclaimer's pages, so that
  // whole batches of renewals land between a page's read and its writes.
  constexpr size_t kBatch = 100;
  ManualClock clock{kNow};
  auto queue = Open(&clock, 100);
  ASSERT_NE(queue, nullptr);
  std::vector<std::string> ids, keys;
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < kTasks; ++i) {
    ids.push_back("renew-" + std::to_string(i));
    keys.push_back("ml:task:" + ids.back());
    records.emplace_back(keys.back(), *EncodeTask(Running(ids.back(), "renew", kNow - seconds(1))));
  }
  StoreAll(records);
  const Counts before = Counts::Read({"renew"});

  // The worker's renewal: the record it read, with a fresh lease, written
  // only if nobody wrote the record since.
  const RedisScript renew(
      "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end "
      "redis.call('SET', KEYS[1], ARGV[2], 'KEEPTTL') return 1");
  // The last renewal the worker wrote per task, and its lease.
  std::vector<std::optional<std::string>> renewed(kTasks);
  std::vector<Time> renewed_until(kTasks);
  std::vector<bool> lost(kTasks, false);
  std::atomic<bool> worker_done{false};
  std::thread worker([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{worker_done};
    std::mt19937 order_rng(14);
    std::vector<int> order(kTasks);
    for (int i = 0; i < kTasks; ++i) order[static_cast<size_t>(i)] = i;
    for (int round = 0; round < 20; ++round) {
      // Every lease the worker holds has run out: it is late again.
      clock.Advance(hours(2));
      std::shuffle(order.begin(), order.end(), order_rng);
      for (size_t at = 0; at < order.size(); at += kBatch) {
        std::vector<int> batch;
        for (size_t j = at; j < std::min(order.size(), at + kBatch); ++j) {
          if (!lost[static_cast<size_t>(order[j])]) batch.push_back(order[j]);
        }
        std::vector<std::string> batch_keys;
        for (int i : batch) batch_keys.push_back(keys[static_cast<size_t>(i)]);
        if (batch_keys.empty()) continue;
        auto values = redis_->MGet(ctx_, batch_keys);
        ASSERT_TRUE(values.ok());
        std::vector<RedisArgs> writes;
        std::vector<int> written;
        std::vector<std::string> texts;
        for (size_t j = 0; j < batch.size(); ++j) {
          const auto& v = (*values)[j];
          Result<Task> t = v ? DecodeTask(*v) : Result<Task>(Error("gone"));
          if (!t.ok() || t->status != "running" || t->leased_by != "w-1") {
            lost[static_cast<size_t>(batch[j])] = true;
            continue;
          }
          t->lease_expiry = clock.Now() + hours(1);
          texts.push_back(*EncodeTask(*t));
          writes.push_back(renew.Command({batch_keys[j]}, {*v, texts.back()}));
          written.push_back(batch[j]);
        }
        if (writes.empty()) continue;
        PipelineResult p = PipelineWithScripts(*redis_, ctx_, writes, {&renew});
        ASSERT_TRUE(p.status.ok()) << p.status.error().message();
        for (size_t j = 0; j < written.size(); ++j) {
          const auto i = static_cast<size_t>(written[j]);
          if (p.replies[j].integer == 1) {
            renewed[i] = texts[j];
            renewed_until[i] = *DecodeTask(texts[j])->lease_expiry;
          } else {
            lost[i] = true;
          }
        }
      }
    }
  });

  int64_t applied = 0, passes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!worker_done || passes < 3) && std::chrono::steady_clock::now() < deadline) {
    ReclaimStats s = queue->Reclaim();
    ASSERT_TRUE(s.status.ok()) << s.status.error().message();
    applied += s.applied;
    ++passes;
  }
  worker.join();
  ASSERT_TRUE(worker_done);
  // A last pass after the worker stopped finds nothing more to do: every
  // lease it holds is live.
  ReclaimStats last = queue->Reclaim();
  ASSERT_TRUE(last.status.ok());
  EXPECT_EQ(last.applied, 0);

  const std::vector<Seen> seen = Look(ids);
  int requeued = 0;
  for (size_t i = 0; i < static_cast<size_t>(kTasks); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_FALSE(seen[i].dead_letter.has_value());
    if (!lost[i]) {
      ASSERT_TRUE(renewed[i].has_value());
      EXPECT_EQ(seen[i].record, renewed[i]);  // the worker's renewal stands
      EXPECT_FALSE(seen[i].queued);
      continue;
    }
    ++requeued;
    Result<Task> t = DecodeTask(seen[i].record.value_or(""));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->status, "queued");
    EXPECT_EQ(t->retry_count, 1);
    EXPECT_TRUE(seen[i].queued);
    // Requeued only once a lease the worker renewed had run out again.
    if (renewed[i]) {
      EXPECT_GT(t->next_retry, renewed_until[i]);
    }
  }
  const Counts after = Counts::Read({"renew"});
  EXPECT_EQ(applied, requeued);
  EXPECT_EQ(after.expirations - before.expirations, requeued);
  EXPECT_EQ(after.retries.at("renew") - before.retries.at("renew"), requeued);
  EXPECT_EQ(Raw({"ZCARD", "ml:queue"}), ":" + std::to_string(requeued));
}

// Two daemons' passes over the same expired tasks at the same time: each
// task is retried or dead-lettered once, by one of them.
TEST_F(ReclaimConcurrencyTest, TwoReclaimersDecideEachTaskOnce) {
  constexpr int kRetried = 10000, kDeadLettered = 1000;
  ManualClock clock_a{kNow}, clock_b{kNow + std::chrono::milliseconds(1)};
  auto a = Open(&clock_a);
  auto b = Open(&clock_b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<std::pair<std::string, std::string>> records;
  std::vector<std::string> ids, dl_ids;
  for (int i = 0; i < kRetried + kDeadLettered; ++i) {
    const bool dead = i >= kRetried;
    Task t = Running((dead ? "spent-" : "race-") + std::to_string(i), dead ? "spent" : "race",
                     kNow - seconds(10));
    if (dead) {
      t.retry_count = 3;
      dl_ids.push_back(t.id);
    }
    ids.push_back(t.id);
    records.emplace_back("ml:task:" + t.id, *EncodeTask(t));
  }
  StoreAll(records, dl_ids);
  const Counts before = Counts::Read({"race", "spent"});

  std::atomic<int> ready{0};
  ReclaimStats sa[2], sb[2];
  auto run = [&](TaskQueue& q, ReclaimStats* out) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    out[0] = q.Reclaim();
    out[1] = q.Reclaim();
  };
  std::thread ta([&] { run(*a, sa); });
  std::thread tb([&] { run(*b, sb); });
  ta.join();
  tb.join();
  for (const ReclaimStats* s : {&sa[0], &sa[1], &sb[0], &sb[1]}) {
    ASSERT_TRUE(s->status.ok()) << s->status.error().message();
  }

  const std::vector<Seen> seen = Look(ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    if (i >= static_cast<size_t>(kRetried)) {
      ASSERT_FALSE(seen[i].queued);
      ASSERT_TRUE(seen[i].dead_letter.has_value());
      continue;
    }
    Result<Task> t = DecodeTask(seen[i].record.value_or(""));
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->status, "queued");
    ASSERT_EQ(t->retry_count, 1);
    ASSERT_TRUE(seen[i].queued);
  }
  EXPECT_EQ(Raw({"ZCARD", "ml:queue"}), ":" + std::to_string(kRetried));
  const int64_t applied = sa[0].applied + sa[1].applied + sb[0].applied + sb[1].applied;
  EXPECT_EQ(applied, kRetried + kDeadLettered);
  // The split the status page shows adds up to the same decisions.
  EXPECT_EQ(sa[0].requeued + sa[1].requeued + sb[0].requeued + sb[1].requeued, kRetried);
  EXPECT_EQ(sa[0].dead_lettered + sa[1].dead_lettered + sb[0].dead_lettered + sb[1].dead_lettered,
            kDeadLettered);
  const Counts after = Counts::Read({"race", "spent"});
  EXPECT_EQ(after.expirations - before.expirations, kRetried + kDeadLettered);
  EXPECT_EQ(after.queued - before.queued, kRetried);
  EXPECT_EQ(after.retries.at("race") - before.retries.at("race"), kRetried);
  EXPECT_EQ(after.failures.at("spent") - before.failures.at("spent"), kDeadLettered);
  EXPECT_EQ(after.dlq_size, before.dlq_size);
}

// A dead-lettered task's own record keeps its expired lease (other programs
// own it), so every pass finds it again. The attempt is dead-lettered once.
TEST_F(ReclaimConcurrencyTest, DeadLetteredTaskIsWrittenOnceOverTenPasses) {
  ManualClock clock{kNow};
  auto queue = Open(&clock);
  ASSERT_NE(queue, nullptr);
  struct Case {
    std::string id;
    int64_t retry_count;
    std::optional<int64_t> dead_letter_before;  // retry count of an existing DLQ record
    bool written;                               // dead-lettered by the passes
    bool dlq_addition;                          // counted in DLQAdditions/DLQSize
    std::string error;                          // of the DLQ record afterwards
  };
  const Case cases[] = {
      {"policy", 1, std::nullopt, true, true,
       "DLQ: non-retryable error: unknown. Last error: earlier"},
      {"spent", 3, std::nullopt, true, false,
       "DLQ: lease expiry after max retries. Last error: earlier"},
      {"again", 3, 2, true, false, "DLQ: lease expiry after max retries. Last error: earlier"},
      {"elsewhere", 3, 3, false, false, "dead-lettered by someone else"},
  };
  std::vector<std::string> jobs;
  std::map<std::string, std::string> own;
  for (const Case& c : cases) {
    Task t = Running(c.id, "dl-" + c.id, kNow - seconds(1));
    t.retry_count = c.retry_count;
    t.last_error = "earlier";
    own[c.id] = *EncodeTask(t);
    jobs.push_back(t.job_name);
    StoreAll({{"ml:task:" + c.id, own[c.id]}}, {c.id});
    if (c.dead_letter_before) {
      Task d = t;
      d.status = "failed";
      d.retry_count = *c.dead_letter_before;
      d.error = "dead-lettered by someone else";
      ASSERT_TRUE(redis_->Set(ctx_, "task:dlq:" + c.id, *EncodeTask(d), 500).ok());
    }
  }
  const Counts before = Counts::Read(jobs);

  for (int pass = 1; pass <= 10; ++pass) {
    ReclaimStats s = queue->Reclaim();
    ASSERT_TRUE(s.status.ok());
    // SCAN may return a key twice while the server grows its table; a
    // second look at a task finds its attempt dead-lettered already.
    EXPECT_GE(s.expired, 4) << pass;
    EXPECT_EQ(s.applied, pass == 1 ? 3 : 0) << pass;
    EXPECT_GE(s.dead_lettered_before, pass == 1 ? 1 : 4) << pass;
    // A rewrite would restart the 30-day expiry: mark the first write.
    if (pass == 1) {
      for (const Case& c : cases)
        ASSERT_TRUE(redis_->Do(ctx_, {"EXPIRE", "task:dlq:" + c.id, "400"}).ok());
    }
  }

  const Counts after = Counts::Read(jobs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Task t = *DecodeTask(*redis_->Get(ctx_, "task:dlq:" + c.id));
    EXPECT_EQ(t.error, c.error);
    EXPECT_EQ(t.status, "failed");
    EXPECT_EQ(Raw({"TTL", "task:dlq:" + c.id}), ":400");
    EXPECT_EQ(*redis_->Get(ctx_, "ml:task:" + c.id), own[c.id]);  // left as it was
    EXPECT_EQ(Look({c.id})[0].queued, !c.written);
    EXPECT_EQ(after.failures.at("dl-" + c.id) - before.failures.at("dl-" + c.id),
              c.written ? 1 : 0);
  }
  EXPECT_EQ(after.expirations - before.expirations, 3);
  EXPECT_EQ(after.dlq_additions.at("unknown") - before.dlq_additions.at("unknown"), 1);
  EXPECT_EQ(after.dlq_size - before.dlq_size, 1);
}

// A clock that runs `hook` once, from the pass, when it is read the n-th
// time: the pass reads it once when it starts and once per decision.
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

// The server dies half way through a pass and comes back with what it had
// written (an append-only file synced on every write). The pass ends with
// an error; every decision is in the data whole or not at all; the next
// pass decides the rest, and nothing is decided twice.
TEST_F(ReclaimConcurrencyTest, ServerRestartInAPassLeavesEveryDecisionWholeOrAbsent) {
  server_.reset();
  StartServer({"--appendonly", "yes", "--appendfsync", "always"});
  constexpr int kTasks = 4000;
  HookClock clock(kNow, 1200, [&] { server_->Kill(); });
  auto queue = Open(&clock, 100);
  ASSERT_NE(queue, nullptr);
  std::vector<std::string> ids, dl_ids;
  std::vector<std::pair<std::string, std::string>> records;
  std::map<std::string, std::string> original;
  for (int i = 0; i < kTasks; ++i) {
    Task t = Running("crash-" + std::to_string(i), "crash-" + std::to_string(i), kNow - seconds(1));
    if (i % 4 == 0) {
      t.retry_count = 3;  // dead-lettered
      dl_ids.push_back(t.id);
    }
    ids.push_back(t.id);
    original[t.id] = *EncodeTask(t);
    records.emplace_back("ml:task:" + t.id, original[t.id]);
  }
  StoreAll(records, dl_ids);
  const Counts before = Counts::Read({});

  ReclaimStats first = queue->Reclaim();
  EXPECT_FALSE(first.status.ok());
  EXPECT_LT(first.applied, kTasks);
  ASSERT_TRUE(server_->Restart().ok());
  // Pooled connections from before the restart are dead; each client drops
  // them as it finds them (a few calls may fail on them). Read back on a new
  // client, and wait for the queue's to answer before the next pass.
  auto fresh = RedisClient::Connect(*RedisOptionsFor(server_->addr(), "", 0));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  redis_ = *fresh;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Result<Task> probe = queue->GetTask("none");
  while (!probe.ok() && !probe.error().Is(ErrorKind::kRedisNil) &&
         std::chrono::steady_clock::now() < deadline) {
    probe = queue->GetTask("none");
  }
  ASSERT_TRUE(probe.error().Is(ErrorKind::kRedisNil)) << probe.error().message();

  // Each task as the data shows it: 0 untouched, 1 decided.
  auto states = [&] {
    const std::vector<Seen> seen = Look(ids);
    std::vector<int> out;
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[i];
      SCOPED_TRACE(id);
      const Seen& s = seen[i];
      if (i % 4 == 0) {  // dead-lettered
        EXPECT_EQ(s.record, original[id]);
        EXPECT_EQ(s.queued, !s.dead_letter.has_value());
        out.push_back(s.dead_letter ? 1 : 0);
        continue;
      }
      if (s.record == original[id]) {
        EXPECT_FALSE(s.queued);
        EXPECT_FALSE(s.status.has_value());
        out.push_back(0);
        continue;
      }
      Result<Task> t = DecodeTask(s.record.value_or(""));
      EXPECT_TRUE(t.ok());
      EXPECT_EQ(t.ok() ? t->status : "", "queued");
      EXPECT_EQ(t.ok() ? t->retry_count : -1, 1);
      EXPECT_TRUE(s.queued);
      EXPECT_EQ(s.status, "queued");
      out.push_back(1);
    }
    return out;
  };
  const std::vector<int> after_crash = states();
  const auto decided = std::count(after_crash.begin(), after_crash.end(), 1);
  EXPECT_GT(decided, 0);
  EXPECT_LT(decided, kTasks);
  EXPECT_GE(decided, first.applied);

  ReclaimStats second = queue->Reclaim();
  ASSERT_TRUE(second.status.ok()) << second.status.error().message();
  const std::vector<int> after_next = states();
  EXPECT_EQ(std::count(after_next.begin(), after_next.end(), 1), kTasks);
  EXPECT_EQ(Raw({"ZCARD", "ml:queue"}), ":" + std::to_string(kTasks - dl_ids.size()));
  // Decisions whose reply the dying server never sent are in the data but
  // not in the counters; none is counted twice.
  const Counts after = Counts::Read({});
  EXPECT_EQ(after.expirations - before.expirations, first.applied + second.applied);
  EXPECT_LE(first.applied + second.applied, kTasks);
}

}  // namespace
}  // namespace dm
