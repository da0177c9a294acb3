/*
 * Exercises the buffer that collects job metrics and writes them to Redis hashes, against a real
 * server started for each test. Posted events pass through a queue to the buffer's thread, which
 * keeps the newest value per job and metric and writes one hash per job at each flush. Cancelling
 * the context triggers a last flush, and WaitDone returns once it is over, so tests cancel, wait
 * and then read Redis. Events still queued at cancellation are lost, which is why tests first wait
 * for the queue to empty. The closing test checks the process-wide Prometheus registry and needs
 * no server.
 */
#include "queue/metrics_buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/manual_clock.h"
#include "queue/queue_metrics.h"
#include "queue/task_queue.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class MetricsBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    auto c = RedisClient::Connect(*RedisOptionsFor(server_->addr(), "", 0));
    ASSERT_TRUE(c.ok());
    redis_ = *c;
  }

  // Starts a buffer on its own cancellable context and keeps the cancel function in cancel_. A
  // second call in one test would overwrite cancel_ and leave the first buffer with no way to be
  // stopped. The buffer holds a pointer to clock_, so it must not outlive the fixture.
  std::unique_ptr<MetricsBuffer> Buffer(Duration every) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    auto b = std::make_unique<MetricsBuffer>(redis_, ctx, every, &clock_);
    b->Start();
    return b;
  }

  // HGETALL replies with a flat list of alternating fields and values, so the loop steps by two:
  // loss, 0.25, acc, 0.75 becomes two entries. A failed command and a missing key both give an
  // empty map.
  std::map<std::string, std::string> Hash(const std::string& key) {
    Result<RedisReply> r = redis_->Do(Context::Background(), {"HGETALL", key});
    std::map<std::string, std::string> out;
    for (size_t i = 0; r.ok() && i + 1 < r->elements.size(); i += 2) {
      out[r->elements[i].str] = r->elements[i + 1].str;
    }
    return out;
  }

  // Number of HSET commands the server has run.
  int HSetCalls() {
    Result<std::string> info = server_->RawCommand({"INFO", "commandstats"});
    // -1 matches no expected count, so a failed INFO can't pass for "no writes".
    if (!info.ok()) return -1;
    size_t at = info->find("cmdstat_hset:calls=");
    // Redis lists a command in commandstats only after it has been called, so a missing entry
    // means zero.
    if (at == std::string::npos) return 0;
    // 19 is the length of the searched prefix. stoi stops at the comma after the number, so
    // "calls=2,usec=..." gives 2.
    return std::stoi(info->substr(at + 19));
  }

  // Polls every 10 ms for up to 10 seconds of real time, not of clock_. The last call after the
  // loop catches a condition that came true during the final sleep.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return pred();
  }

  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> redis_;
  ManualClock clock_{Time(seconds(1700000000))};
  CancelFunc cancel_;
};

TEST_F(MetricsBufferTest, NoEventsSendNothing) {
  auto b = Buffer(milliseconds(20));
  // About ten flush intervals pass here, and cancelling adds the final flush; none of them may
  // issue an HSET.
  std::this_thread::sleep_for(milliseconds(200));
  cancel_();
  b->WaitDone();
  EXPECT_EQ(HSetCalls(), 0);
}

TEST_F(MetricsBufferTest, LastValueWinsAndOneHSetPerJob) {
  // With an hour between flushes, the final flush after cancel_ is the only write, which makes the
  // HSET count exact.
  auto b = Buffer(std::chrono::hours(1));
  ASSERT_TRUE(b->Post({"job-a", "loss", 0.5}));
  ASSERT_TRUE(b->Post({"job-a", "acc", 0.75}));
  ASSERT_TRUE(b->Post({"job-a", "loss", 0.25}));
  ASSERT_TRUE(b->Post({"job-b", "loss", 3}));
  ASSERT_TRUE(b->Post({"job-b", "timestamp", 42}));
  // Let the thread take the events before the cancellation (events still
  // queued at cancellation are not read).
  ASSERT_TRUE(Eventually([&] { return b->Queued() == 0; }));
  cancel_();
  b->WaitDone();
  EXPECT_EQ(Hash("ml:metrics:job-a"),
            (std::map<std::string, std::string>{
                {"timestamp", "1700000000"}, {"loss", "0.25"}, {"acc", "0.75"}}));
  // A metric named "timestamp" is written after the write time and wins.
  EXPECT_EQ(Hash("ml:metrics:job-b"),
            (std::map<std::string, std::string>{{"timestamp", "42"}, {"loss", "3"}}));
  EXPECT_EQ(HSetCalls(), 2);
  // RawCommand keeps the colon of an integer reply. A TTL of -1 means the key exists and has no
  // expiry.
  EXPECT_EQ(server_->RawCommand({"TTL", "ml:metrics:job-a"}).value(), ":-1");
}

TEST_F(MetricsBufferTest, FailedJobIsWrittenAgainWithItsNewestValues) {
  // HSET on a string key fails: job-bad's write fails until the key is gone.
  ASSERT_TRUE(redis_->Set(Context::Background(), "ml:metrics:job-bad", "occupied").ok());
  auto b = Buffer(milliseconds(100));
  ASSERT_TRUE(b->Post({"job-bad", "loss", 1}));
  ASSERT_TRUE(b->Post({"job-ok", "loss", 2}));
  // job-ok appearing proves that a flush has run and that job-bad's failure doesn't hold back
  // other jobs.
  ASSERT_TRUE(Eventually([&] { return Hash("ml:metrics:job-ok").count("loss") == 1; }));
  // job-ok is not written again by later flushes.
  ASSERT_TRUE(redis_->Del(Context::Background(), "ml:metrics:job-ok").ok());
  ASSERT_TRUE(b->Post({"job-bad", "loss", 5}));
  ASSERT_TRUE(b->Post({"job-bad", "acc", 0.5}));
  // Taken in before the key is freed, so the next write carries them.
  ASSERT_TRUE(Eventually([&] { return b->Queued() == 0; }));
  ASSERT_TRUE(redis_->Del(Context::Background(), "ml:metrics:job-bad").ok());
  ASSERT_TRUE(Eventually([&] { return Hash("ml:metrics:job-bad").count("loss") == 1; }));
  EXPECT_EQ(Hash("ml:metrics:job-bad"),
            (std::map<std::string, std::string>{
                {"timestamp", "1700000000"}, {"loss", "5"}, {"acc", "0.5"}}));
  // Long enough for two more 100 ms flushes, either of which would bring the deleted job-ok hash
  // back if its values were still pending.
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_TRUE(Hash("ml:metrics:job-ok").empty());
  cancel_();
  b->WaitDone();
}

TEST_F(MetricsBufferTest, CloseReturnsAfterTheFinalFlush) {
  QueueConfig cfg;
  cfg.RedisAddr = server_->addr();
  // Neither periodic task comes due during the test, so the value can reach Redis only through
  // Close.
  cfg.MetricsFlushInterval = std::chrono::hours(1);
  cfg.ReclaimInterval = std::chrono::hours(1);
  cfg.clock = &clock_;
  auto q = NewTaskQueue(cfg);
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE((*q)->PostMetric("job-c", "loss", 0.125));
  ASSERT_TRUE(Eventually([&] { return (*q)->QueuedMetrics() == 0; }));
  ASSERT_TRUE((*q)->Close().ok());
  // Read once without polling: Close must not return before the write is done.
  EXPECT_EQ(server_->RawCommand({"HGET", "ml:metrics:job-c", "loss"}).value(), "0.125");
}

TEST_F(MetricsBufferTest, FullQueueDropsEvents) {
  // The thread is never started, so nothing drains the queue.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Built directly because Buffer() would start the thread.
  MetricsBuffer b(redis_, ctx, std::chrono::hours(1), &clock_);
  for (size_t i = 0; i < MetricsBuffer::kCapacity; ++i) ASSERT_TRUE(b.Post({"j", "m", 1}));
  EXPECT_FALSE(b.Post({"j", "m", 2}));
  cancel();
}

TEST(QueueMetricsRegistry, TwelveMetricsWithTheirHelpTexts) {
  const QueueMetrics& m = Metrics();
  // Touch the labelled families so every one has a series to collect.
  // (A family without series is not collected.)
  m.task_duration.Add({{"job_name", "j"}, {"status", "ok"}}, TaskDurationBuckets()).Observe(2);
  m.tasks_completed.Add({{"job_name", "j"}, {"status", "ok"}});
  m.lease_renewals.Add({{"worker_id", "w"}});
  m.active_tasks.Add({{"worker_id", "w"}});
  m.worker_heartbeats.Add({{"worker_id", "w"}});
  m.task_failures.Add({{"job_name", "j"}, {"failure_class", "code"}});
  m.task_retries.Add({{"job_name", "j"}, {"failure_class", "code"}});
  m.dlq_additions.Add({{"reason", "code"}});
  std::map<std::string, std::pair<std::string, prometheus::MetricType>> got;
  for (const prometheus::MetricFamily& f : MetricsRegistry().Collect()) {
    got[f.name] = {f.help, f.type};
  }
  using T = prometheus::MetricType;
  // Compared as a whole map, so an extra, missing or renamed family fails the test, as does a
  // changed help text or type.
  const std::map<std::string, std::pair<std::string, T>> want = {
      {"skiffle_queue_depth", {"Number of tasks in the queue", T::Gauge}},
      {"skiffle_tasks_queued_total", {"Total number of tasks queued", T::Counter}},
      {"skiffle_task_duration_seconds", {"Task execution duration in seconds", T::Histogram}},
      {"skiffle_tasks_completed_total", {"Total number of completed tasks", T::Counter}},
      {"skiffle_task_failures_total",
       {"Total number of failed tasks by failure class", T::Counter}},
      {"skiffle_task_retries_total", {"Total number of task retries", T::Counter}},
      {"skiffle_lease_expirations_total", {"Total number of expired leases reclaimed", T::Counter}},
      {"skiffle_lease_renewals_total", {"Total number of successful lease renewals", T::Counter}},
      {"skiffle_dlq_size", {"Number of tasks in dead letter queue", T::Gauge}},
      {"skiffle_dlq_additions_total", {"Total number of tasks moved to DLQ", T::Counter}},
      {"skiffle_active_tasks", {"Number of currently executing tasks", T::Gauge}},
      {"skiffle_worker_heartbeats_total", {"Total number of worker heartbeats", T::Counter}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(TaskDurationBuckets(),
            (prometheus::Histogram::BucketBoundaries{1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}));

  // The registry is shared by the whole process, so the checks compare against values read
  // beforehand. Calling Add again with the same labels returns the existing series, not a new one.
  const double size0 = m.dlq_size.Value();
  const double max0 = m.dlq_additions.Add({{"reason", "max_retries"}}).Value();
  RecordDLQAddition("max_retries");
  EXPECT_EQ(m.dlq_additions.Add({{"reason", "max_retries"}}).Value(), max0 + 1);
  EXPECT_EQ(m.dlq_size.Value(), size0 + 1);
  // 2^40 doesn't fit in 32 bits but is exact in a double, so a depth narrowed to int on the way
  // would show.
  UpdateQueueDepth(int64_t{1} << 40);
  EXPECT_EQ(m.queue_depth.Value(), 1099511627776.0);
}

}  // namespace
}  // namespace dm
