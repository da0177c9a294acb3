/*
 * Checks the task queue against a real redis-server that the fixture starts for each test. A test
 * plants task records straight in Redis or through AddTask, runs a lease-reclamation pass or
 * another queue call, then reads keys, expiry times and metrics back over connections of its own.
 * The manual clock and the fixed TZ turn expected timestamps into exact strings. Metrics() is
 * shared by the tests in the process, so tests sample a value first and check the difference.
 */
#include "queue/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/manual_clock.h"
#include "queue/queue_metrics.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Family::Add returns the existing counter for labels it has seen and creates one at zero
// otherwise, so a baseline read before the first event is 0 and disturbs nothing.
double Counter(prometheus::Family<prometheus::Counter>& f, const prometheus::Labels& labels) {
  return f.Add(labels).Value();
}

// 2023-11-14T22:13:20.7Z. The extra 0.7 s puts the pass time between whole seconds: a lease ending
// at :20 has run out, one ending at :21 has not.
const Time kNow = Time(seconds(1700000000)) + milliseconds(700);

class TaskQueueTest : public ::testing::Test {
 protected:
  // The zone is set before the queue exists because the timestamps it writes carry the local
  // offset. tzset makes the C library take up the new TZ value.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "Asia/Kolkata", 1);  // +05:30
    tzset();
    auto s = RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    // A connection apart from the queue's own, so tests can plant and read records without going
    // through the code under test.
    auto c = RedisClient::Connect(*RedisOptionsFor(server_->addr(), "", 0));
    ASSERT_TRUE(c.ok());
    redis_ = *c;
  }
  // The queue is destroyed before TZ changes, so that its background work does not read the zone
  // while setenv rewrites the environment.
  void TearDown() override {
    queue_.reset();
    // An empty optional means TZ was not set at all, which is not the same as a TZ set to an empty
    // string; hence unsetenv in the other branch.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // A queue whose background pass stays out of the way unless asked for.
  void Open(Duration reclaim_every = std::chrono::hours(1),
            Duration flush_every = std::chrono::hours(1)) {
    QueueConfig cfg;
    cfg.RedisAddr = server_->addr();
    cfg.ReclaimInterval = reclaim_every;
    cfg.MetricsFlushInterval = flush_every;
    // The queue reads the time through this pointer, so a test moves the queue's present with
    // clock_.Set after Open.
    cfg.clock = &clock_;
    auto q = NewTaskQueue(cfg);
    ASSERT_TRUE(q.ok()) << q.error().message();
    queue_ = std::move(*q);
  }

  // Writes only the record: no entry in ml:queue, no status hash, and max_retries stays as given,
  // where AddTask would fill in a default. It returns void because ASSERT_TRUE needs that.
  void Store(const Task& t) {
    ASSERT_TRUE(redis_->Set(ctx_, "ml:task:" + t.id, *EncodeTask(t)).ok());
  }
  // A missing or undecodable record fails the test but yields an empty Task, so the caller can go
  // on comparing. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  Task Load(const std::string& key) {
    Result<std::string> text = redis_->Get(ctx_, key);
    EXPECT_TRUE(text.ok()) << key;
    if (!text.ok()) return Task{};
    Result<Task> t = DecodeTask(*text);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : Task{};
  }
  // Replies come back as text: integers as ":7", status lines as "+OK", a missing value as
  // "(nil)", bulk strings bare. Only a failed exchange gives the "error: " form.
  std::string Raw(const std::vector<std::string>& args) {
    Result<std::string> r = server_->RawCommand(args);
    return r.ok() ? *r : "error: " + r.error().message();
  }

  // A running task with no retries used out of 3. The job name is built from the ID, so tests that
  // check per-job counters do not share labels.
  static Task Leased(const std::string& id, const std::string& worker, Time expiry) {
    Task t;
    t.id = id;
    t.job_name = "job-" + id;
    t.status = "running";
    t.priority = 5;
    t.created_at = Time(seconds(1690000000));
    t.leased_by = worker;
    t.lease_expiry = expiry;
    t.max_retries = 3;
    return t;
  }

  std::optional<std::string> saved_tz_;
  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> redis_;
  Context ctx_ = Context::Background();
  // Declared before queue_, which holds its address, so that it is destroyed after the queue.
  ManualClock clock_{kNow};
  std::unique_ptr<TaskQueue> queue_;
};

TEST_F(TaskQueueTest, ConstructionFailures) {
  struct Case {
    std::string addr;
    std::string prefix;
  };
  // The first address fails while it is parsed, as "port" is no number; the other two get as far
  // as connecting. The prefixes tell the two stages apart.
  const Case cases[] = {
      {"redis://host:port", "invalid redis url: "},
      {"redis://", "redis connection failed: "},
      {"127.0.0.1:1", "redis connection failed: dial tcp 127.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    QueueConfig cfg;
    cfg.RedisAddr = c.addr;
    auto q = NewTaskQueue(cfg);
    ASSERT_FALSE(q.ok()) << c.addr;
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(q.error().message().rfind(c.prefix, 0), 0u) << q.error().message();
  }

  auto secured = RedisServer::Start({.password = "pw", .extra_args = {}});
  ASSERT_TRUE(secured.ok());
  QueueConfig cfg;
  cfg.RedisAddr = (*secured)->addr();
  cfg.RedisPassword = "wrong";
  auto q = NewTaskQueue(cfg);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message().rfind("redis connection failed: ", 0), 0u);
  cfg.RedisPassword = "pw";
  cfg.RedisDB = 2;
  q = NewTaskQueue(cfg);
  ASSERT_TRUE(q.ok()) << q.error().message();
  Task t;
  t.id = "in-db-2";
  ASSERT_TRUE((*q)->AddTask(t).ok());
  // RawCommand opens a new connection, which begins in database 0, so ":0" shows that the record
  // did not land there.
  EXPECT_EQ((*secured)->RawCommand({"EXISTS", "ml:task:in-db-2"}).value(), ":0");
  EXPECT_EQ((*secured)->RawCommand({"SELECT", "2"}).value(), "+OK");
  EXPECT_TRUE((*q)->Close().ok());
}

TEST_F(TaskQueueTest, AddTaskWritesRecordQueueStatusAndMetrics) {
  Open();
  const QueueMetrics& m = Metrics();
  // With one member already present, the depth after a single AddTask is 2, which shows that
  // queue_depth follows the sorted set in Redis and not the number of tasks added here.
  ASSERT_TRUE(redis_->Do(ctx_, {"ZADD", "ml:queue", "1", "someone-else"}).ok());
  const double queued_before = m.tasks_queued.Value();

  Task t;
  t.id = "t1";
  t.job_name = "train";
  t.status = "";  // an empty status is written as it is
  t.priority = 7;
  ASSERT_TRUE(queue_->AddTask(t).ok());
  // AddTask puts the default into the caller's object too, which is why the stored record can
  // equal t below.
  EXPECT_EQ(t.max_retries, 3);

  // Seven days: 7 * 86400 = 604800 seconds. The status hash has no expiry, for which TTL answers
  // -1.
  EXPECT_EQ(Raw({"TTL", "ml:task:t1"}), ":604800");
  EXPECT_EQ(Load("ml:task:t1"), t);
  EXPECT_EQ(Raw({"ZSCORE", "ml:queue", "t1"}), "7");
  EXPECT_EQ(Raw({"HGET", "ml:status:train", "status"}), "");
  EXPECT_EQ(Raw({"HGET", "ml:status:train", "task_id"}), "t1");
  // 22:13:20.7Z plus 5:30 is 03:43:20.7 on the next day; this field drops the fraction.
  EXPECT_EQ(Raw({"HGET", "ml:status:train", "updated_at"}), "2023-11-15T03:43:20+05:30");
  EXPECT_EQ(Raw({"TTL", "ml:status:train"}), ":-1");
  EXPECT_EQ(m.tasks_queued.Value(), queued_before + 1);
  EXPECT_EQ(m.queue_depth.Value(), 2);

  // A task whose max_retries is set keeps it.
  Task kept;
  kept.id = "t2";
  kept.max_retries = 1;
  ASSERT_TRUE(queue_->AddTask(kept).ok());
  EXPECT_EQ(kept.max_retries, 1);
  EXPECT_EQ(m.queue_depth.Value(), 3);

  // A failing pipeline: earlier commands stay applied, metrics do not move.
  ASSERT_TRUE(redis_->Set(ctx_, "ml:queue", "not a zset").ok());
  Task broken;
  broken.id = "t3";
  broken.job_name = "train";
  broken.status = "queued";
  // ml:queue now holds a plain string, so adding to it as a sorted set fails with WRONGTYPE, while
  // the record and the status hash are still written. The counter stays at +2, from t1 and t2.
  Status st = queue_->AddTask(broken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to enqueue task: WRONGTYPE", 0), 0u)
      << st.error().message();
  EXPECT_EQ(Raw({"EXISTS", "ml:task:t3"}), ":1");
  EXPECT_EQ(Raw({"HGET", "ml:status:train", "task_id"}), "t3");
  EXPECT_EQ(m.tasks_queued.Value(), queued_before + 2);
  EXPECT_EQ(m.queue_depth.Value(), 3);
}

TEST_F(TaskQueueTest, GetTaskPassesErrorsUp) {
  Open();
  Task t = Leased("g1", "w", kNow);
  Store(t);
  Result<Task> got = queue_->GetTask("g1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, t);

  // A missing record keeps its own error kind, so a caller can tell "no such task" from a failed
  // read.
  Result<Task> missing = queue_->GetTask("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kRedisNil));

  // Valid JSON, but 0.5 does not fit the integer priority, so the decode fails and GetTask hands
  // that error on.
  ASSERT_TRUE(redis_->Set(ctx_, "ml:task:frac", R"({"id":"frac","priority":0.5})").ok());
  EXPECT_FALSE(queue_->GetTask("frac").ok());
}

TEST_F(TaskQueueTest, ExpiredLeaseIsRetriedThenDeadLettered) {
  Open();
  const QueueMetrics& m = Metrics();
  const double expirations0 = m.lease_expirations.Value();
  const double retries0 =
      Counter(m.task_retries, {{"job_name", "job-a"}, {"failure_class", "unknown"}});
  const double dlq_unknown0 = Counter(m.dlq_additions, {{"reason", "unknown"}});
  const double failures0 =
      Counter(m.task_failures, {{"job_name", "job-a"}, {"failure_class", "unknown"}});
  const double dlq_size0 = m.dlq_size.Value();

  // First expiry: retry_count goes from 0 to 1, the lease fields are cleared, and the task is
  // queued again with its priority 5 as the score. next_retry equals the pass time, so there is no
  // waiting period.
  Store(Leased("a", "w-17", kNow - seconds(1)));
  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());

  Task retried = Load("ml:task:a");
  EXPECT_EQ(retried.retry_count, 1);
  EXPECT_EQ(retried.status, "queued");
  EXPECT_EQ(retried.last_error, "worker w-17 lease expired");
  EXPECT_EQ(retried.error, "");
  EXPECT_EQ(retried.next_retry, kNow);
  EXPECT_FALSE(retried.lease_expiry.has_value());
  EXPECT_EQ(retried.leased_by, "");
  EXPECT_EQ(Raw({"TTL", "ml:task:a"}), ":604800");
  EXPECT_EQ(Raw({"ZSCORE", "ml:queue", "a"}), "5");
  EXPECT_EQ(Raw({"HGET", "ml:status:job-a", "status"}), "queued");
  EXPECT_EQ(m.lease_expirations.Value(), expirations0 + 1);
  EXPECT_EQ(Counter(m.task_retries, {{"job_name", "job-a"}, {"failure_class", "unknown"}}),
            retries0 + 1);

  // Leased again by another worker, and expired again.
  retried.status = "running";
  // The lease ends at +30 s and the clock moves to +60 s. An unknown failure gets a single retry,
  // so with retry_count at 1 the task is dead-lettered although max_retries is 3.
  retried.leased_by = "w-18";
  retried.lease_expiry = kNow + seconds(30);
  Store(retried);
  clock_.Set(kNow + seconds(60));
  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());

  Task dead = Load("task:dlq:a");
  EXPECT_EQ(dead.status, "failed");
  // The message quotes last_error as the first pass stored it, so it names w-17 even though the
  // lease that has just run out belonged to w-18.
  EXPECT_EQ(dead.error, "DLQ: non-retryable error: unknown. Last error: worker w-17 lease expired");
  // Thirty days: 30 * 86400 = 2592000 seconds.
  EXPECT_EQ(Raw({"TTL", "task:dlq:a"}), ":2592000");
  // The first pass added the task to ml:queue; dead-lettering takes it out again.
  EXPECT_EQ(Raw({"ZSCORE", "ml:queue", "a"}), "(nil)");
  // The task's own record is left as it was.
  Task own = Load("ml:task:a");
  EXPECT_EQ(own.status, "running");
  EXPECT_EQ(own.retry_count, 1);
  EXPECT_EQ(Counter(m.dlq_additions, {{"reason", "unknown"}}), dlq_unknown0 + 1);
  EXPECT_EQ(m.dlq_size.Value(), dlq_size0 + 1);
  EXPECT_EQ(Counter(m.task_failures, {{"job_name", "job-a"}, {"failure_class", "unknown"}}),
            failures0 + 1);

  // The task's own record still holds the expired lease, but this attempt
  // is dead-lettered already: later passes write nothing and count nothing.
  ASSERT_TRUE(redis_->Do(ctx_, {"EXPIRE", "task:dlq:a", "10"}).ok());
  // The expiry of 10 s set above is a marker: writing the dead letter again would put it back to
  // 2592000. The count uses GE because SCAN may return a key more than once.
  ReclaimStats later = queue_->Reclaim();
  ASSERT_TRUE(later.status.ok());
  EXPECT_GE(later.dead_lettered_before, 1);
  EXPECT_EQ(later.applied, 0);
  EXPECT_EQ(Raw({"TTL", "task:dlq:a"}), ":10");
  EXPECT_EQ(Counter(m.dlq_additions, {{"reason", "unknown"}}), dlq_unknown0 + 1);
  // Both passes that acted count one expiration each; the third adds none.
  EXPECT_EQ(m.lease_expirations.Value(), expirations0 + 2);
}

TEST_F(TaskQueueTest, InfrastructureExpiryIsRetriedThreeTimes) {
  Open();
  const QueueMetrics& m = Metrics();
  const double dlq_size0 = m.dlq_size.Value();
  // The expiry text becomes "worker bloom-worker lease expired", which contains the letters "oom".
  // The failure is expected under the class infrastructure, which is retried up to max_retries,
  // unlike the unknown class of the test before.
  Task t = Leased("oom", "bloom-worker", kNow - seconds(1));
  Store(t);
  for (int64_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());
    Task r = Load("ml:task:oom");
    ASSERT_EQ(r.status, "queued") << round;
    EXPECT_EQ(r.retry_count, round);
    // Makes the task expired again but keeps its retry_count, so the rounds start from 0, 1 and 2
    // and end at 1, 2 and 3. The clock stands still throughout.
    r.status = "running";
    r.leased_by = "bloom-worker";
    r.lease_expiry = kNow - seconds(1);
    Store(r);
  }
  // Sampled after the three retries, so the difference belongs to the fourth pass alone, which
  // finds retry_count 3 against max_retries 3.
  const double failures0 =
      Counter(m.task_failures, {{"job_name", "job-oom"}, {"failure_class", "infrastructure"}});
  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());
  Task dead = Load("task:dlq:oom");
  EXPECT_EQ(dead.error,
            "DLQ: lease expiry after max retries. Last error: worker bloom-worker lease expired");
  // The lease-expiry path to the dead-letter queue records no addition.
  EXPECT_EQ(m.dlq_size.Value(), dlq_size0);
  EXPECT_EQ(
      Counter(m.task_failures, {{"job_name", "job-oom"}, {"failure_class", "infrastructure"}}),
      failures0 + 1);
}

TEST_F(TaskQueueTest, StoredMaxRetriesZeroGoesStraightToDeadLetters) {
  Open();
  const double dlq_size0 = Metrics().dlq_size.Value();
  // Stored directly, since AddTask would replace a max_retries of 0 with 3. The pass takes the
  // stored 0 literally: no retry is left at retry_count 0.
  Task t = Leased("z", "w", kNow - seconds(1));
  t.max_retries = 0;
  t.last_error = "earlier";
  Store(t);
  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());
  Task dead = Load("task:dlq:z");
  // last_error still reads "earlier"; the text of this lease expiry does not replace it on the
  // dead-letter path.
  EXPECT_EQ(dead.error, "DLQ: lease expiry after max retries. Last error: earlier");
  EXPECT_EQ(dead.max_retries, 0);
  EXPECT_EQ(Load("ml:task:z").status, "running");
  EXPECT_EQ(Metrics().dlq_size.Value(), dlq_size0);
}

TEST_F(TaskQueueTest, PassSkipsWhatIsNotAnExpiredRunningTask) {
  Open();
  // A lease that ends exactly at the pass time still stands; it has to end before that to count as
  // expired.
  Task at_pass_time = Leased("exact", "w", kNow);
  Task upper = Leased("upper", "w", kNow - seconds(1));
  // The status value is compared with its case, so "Running" does not count as running.
  upper.status = "Running";
  Task queued = Leased("queued", "w", kNow - seconds(1));
  queued.status = "queued";
  Task no_lease = Leased("nolease", "w", kNow);
  no_lease.lease_expiry.reset();
  Task future = Leased("future", "w", kNow + seconds(1));
  for (const Task& t : {at_pass_time, upper, queued, no_lease, future}) Store(t);
  ASSERT_TRUE(redis_->Set(ctx_, "ml:task:junk", "not json at all").ok());
  // Status and lease would qualify, but priority 1.5 cannot be decoded, so the record is neither
  // retried nor dead-lettered.
  ASSERT_TRUE(redis_
                  ->Set(ctx_, "ml:task:frac",
                        R"({"id":"frac","status":"running","priority":1.5,)"
                        R"("lease_expiry":"2000-01-01T00:00:00Z"})")
                  .ok());
  // A hash cannot be read as a string, and one such key under the task prefix must not fail the
  // whole pass.
  ASSERT_TRUE(redis_->HSet(ctx_, "ml:task:hash", {{"status", "running"}}).ok());
  // An expired task among them is still found.
  Store(Leased("expired", "w", kNow - seconds(1)));
  // Keys outside the ml:task: prefix, many enough that the scan has to pass over them to reach the
  // task keys.
  std::vector<RedisArgs> noise;
  for (int i = 0; i < 500; ++i) noise.push_back({"SET", "other:" + std::to_string(i), "x"});
  ASSERT_TRUE(redis_->Pipeline(ctx_, noise).status.ok());

  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());
  // Comparing whole tasks shows that no counter, time or lease field changed either.
  for (const Task& t : {at_pass_time, upper, queued, no_lease, future}) {
    EXPECT_EQ(Load("ml:task:" + t.id), t) << t.id;
    EXPECT_EQ(Raw({"EXISTS", "task:dlq:" + t.id}), ":0") << t.id;
  }
  EXPECT_EQ(Raw({"GET", "ml:task:junk"}), "not json at all");
  EXPECT_EQ(Raw({"EXISTS", "task:dlq:frac"}), ":0");
  EXPECT_EQ(Load("ml:task:expired").status, "queued");
}

TEST_F(TaskQueueTest, ManyExpiredLeasesAcrossPagesAreEachReclaimedOnce) {
  Open();
  const QueueMetrics& m = Metrics();
  const double expirations0 = m.lease_expirations.Value();
  // Putting a reclaimed task back in the queue counts as queueing it, so this counter rises along
  // with the expirations.
  const double queued0 = m.tasks_queued.Value();
  std::vector<RedisArgs> writes;
  for (int i = 0; i < 250; ++i) {
    Task t = Leased("many-" + std::to_string(i), "w", kNow - seconds(5));
    writes.push_back({"SET", "ml:task:" + t.id, *EncodeTask(t)});
  }
  for (int i = 0; i < 300; ++i) writes.push_back({"SET", "noise:" + std::to_string(i), "x"});
  ASSERT_TRUE(redis_->Pipeline(ctx_, writes).status.ok());
  // A record stored under another task's key is written under its own ID.
  Task stray = Leased("stray-id", "w", kNow - seconds(5));
  // The key says stray-key, the record says stray-id. The pass writes under the ID in the record,
  // so a new key appears and the old one stays as it was.
  ASSERT_TRUE(redis_->Set(ctx_, "ml:task:stray-key", *EncodeTask(stray)).ok());

  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());
  for (int i = 0; i < 250; ++i) {
    Task t = Load("ml:task:many-" + std::to_string(i));
    ASSERT_EQ(t.status, "queued") << i;
    ASSERT_EQ(t.retry_count, 1) << i;
  }
  EXPECT_EQ(Load("ml:task:stray-id").status, "queued");
  EXPECT_EQ(Load("ml:task:stray-key").status, "running");
  // 250 numbered tasks plus the stray one. The exact figure also rules out a second count for a
  // key that the scan returns twice.
  EXPECT_EQ(m.lease_expirations.Value(), expirations0 + 251);
  EXPECT_EQ(m.tasks_queued.Value(), queued0 + 251);
  EXPECT_EQ(Raw({"ZCARD", "ml:queue"}), ":251");
  EXPECT_EQ(m.queue_depth.Value(), 251);
}

// Records in forms other programs may write: each is reclaimed exactly when
// the full decode reads it as a running task whose lease ran out.
TEST_F(TaskQueueTest, PassDecidesUnusualRecordsAsTheirDecodeReads) {
  Open();
  const std::string expired = R"("2023-11-14T22:13:20Z")";  // kNow is 0.7 s later
  struct Stored {
    std::string id;
    std::string members;  // after "id", "job_name" and "max_retries"
    bool reclaimed;
  };
  const std::vector<Stored> records = {
      {"escaped", R"("status":"\u0072unning","lease_expiry":)" + expired, true},
      {"upper", R"("STATUS":"running","Lease_Expiry":)" + expired, true},
      {"spaced", " \"status\"\n:\t\"running\" ,\r\n \"lease_expiry\" : " + expired + " ", true},
      {"dup-last", R"("status":"queued","lease_expiry":)" + expired + R"(,"status":"running")",
       true},
      {"dup-cases",
       R"("status":"queued","Status":"running","status":"queued","lease_expiry":)" + expired, true},
      {"zone-past", R"("status":"running","lease_expiry":"2023-11-14T14:13:20-08:00")", true},
      {"zone-live", R"("status":"running","lease_expiry":"2023-11-15T03:43:21+05:30")", false},
      {"at-pass-time", R"("status":"running","lease_expiry":"2023-11-14T22:13:20.7Z")", false},
      {"number", R"("status":1,"lease_expiry":)" + expired, false},
      {"nested",
       R"("status":"queued","lease_expiry":)" + expired +
           R"(,"attempts":[{"attempt":1,"started_at":)" + expired + R"(,"status":"running"}])",
       false},
      {"dup-queued", R"("status":"running","lease_expiry":)" + expired + R"(,"Status":"queued")",
       false},
  };
  // The members are pasted in as raw text and not encoded from a Task, because an encoder would
  // not produce duplicate names, odd spacing or escapes.
  auto text = [](const Stored& r) {
    return R"({"id":")" + r.id + R"(","job_name":"j","max_retries":3,)" + r.members + "}";
  };
  for (const Stored& r : records) {
    ASSERT_TRUE(redis_->Set(ctx_, "ml:task:" + r.id, text(r)).ok()) << r.id;
  }
  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());
  for (const Stored& r : records) {
    if (r.reclaimed) {
      Task t = Load("ml:task:" + r.id);
      EXPECT_EQ(t.status, "queued") << r.id;
      EXPECT_EQ(t.retry_count, 1) << r.id;
      // These records name no worker, so the empty name leaves two spaces in the message.
      EXPECT_EQ(t.last_error, "worker  lease expired") << r.id;
    } else {
      // The raw text is compared, so even a rewrite with the same meaning would be noticed.
      EXPECT_EQ(Raw({"GET", "ml:task:" + r.id}), text(r)) << r.id;
    }
  }
}

TEST_F(TaskQueueTest, RetryTaskPolicy) {
  Open();
  const QueueMetrics& m = Metrics();
  struct Case {
    std::string name;
    int64_t retry_count;
    int64_t max_retries;
    // The failure being handled now. A retry moves it to last_error, while the dead-letter message
    // quotes the older last_error, here "prev".
    std::string error;
    std::string dlq_error;  // empty: retried
    std::string dlq_reason;
    Time next_retry;
  };
  // The retry limit is checked before the class, so the first case ends as max_retries whatever
  // its text. A data error gets no retry, a resource error gets one after 30 s, and an unknown or
  // empty error is retried without delay.
  const Case cases[] = {
      {"max retries",
       3,
       3,
       "connection refused",
       "DLQ: max retries exceeded. Last error: prev",
       "max_retries",
       {}},
      {"data",
       0,
       3,
       "dataset not found",
       "DLQ: non-retryable error: data. Last error: prev",
       "data",
       {}},
      {"code-like text is unknown here", 0, 3, "segfault", "", "", kNow},
      {"resource waits 30 s", 0, 3, "CUDA error", "", "", kNow + seconds(30)},
      {"resource only once",
       1,
       3,
       "timeout",
       "DLQ: non-retryable error: resource. Last error: prev",
       "resource",
       {}},
      {"empty error is unknown", 0, 3, "", "", "", kNow},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ID for each case keeps a record left by one case from answering for the next.
    Task t = Leased("r" + std::to_string(n++), "w", kNow);
    t.retry_count = c.retry_count;
    t.max_retries = c.max_retries;
    t.error = c.error;
    t.last_error = "prev";
    const double dlq0 =
        c.dlq_reason.empty() ? 0 : Counter(m.dlq_additions, {{"reason", c.dlq_reason}});
    const double size0 = m.dlq_size.Value();
    // RetryTask updates t in place, so the checks below read the outcome from t and then compare
    // it with what was stored.
    ASSERT_TRUE(queue_->RetryTask(t).ok());
    if (c.dlq_error.empty()) {
      EXPECT_EQ(t.status, "queued");
      EXPECT_EQ(t.retry_count, c.retry_count + 1);
      EXPECT_EQ(t.last_error, c.error);
      EXPECT_EQ(t.next_retry, c.next_retry);
      EXPECT_EQ(Load("ml:task:" + t.id), t);
      EXPECT_EQ(m.dlq_size.Value(), size0);
    } else {
      EXPECT_EQ(t.status, "failed");
      EXPECT_EQ(t.error, c.dlq_error);
      EXPECT_EQ(Load("task:dlq:" + t.id), t);
      EXPECT_EQ(Counter(m.dlq_additions, {{"reason", c.dlq_reason}}), dlq0 + 1);
      EXPECT_EQ(m.dlq_size.Value(), size0 + 1);
    }
  }
}

TEST_F(TaskQueueTest, BackgroundPassRunsOnItsPeriod) {
  // The record is there before the queue opens, and no pass is called by hand, so only the
  // background pass can change it. clock_ does not move meanwhile.
  Store(Leased("bg", "w", kNow - seconds(1)));
  Open(milliseconds(100));
  // Polls in real time for up to 10 s, which leaves room for a slow machine; the check after the
  // loop gives the verdict.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < deadline && Load("ml:task:bg").status != "queued") {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(Load("ml:task:bg").status, "queued");
  EXPECT_TRUE(queue_->Close().ok());
}

// A pass that takes longer than its period is told in a warn record with
// its duration and key count; its figures stay readable.
TEST_F(TaskQueueTest, PassLongerThanItsPeriodIsLogged) {
  // The leases end 5 s after the pass time, so a pass reads all 30 records and finds none expired.
  for (int i = 0; i < 30; ++i) Store(Leased("slow-" + std::to_string(i), "w", kNow + seconds(5)));
  // The logger callback runs on the queue's thread, hence the mutex. Both objects are declared
  // before the queue so that they outlive it even when an ASSERT leaves the test early.
  std::mutex mu;
  std::vector<std::string> lines;
  QueueConfig cfg;
  cfg.RedisAddr = server_->addr();
  // One microsecond is less than a pass over 30 keys in Redis can take, so the warning is certain
  // to come.
  cfg.ReclaimInterval = std::chrono::microseconds(1);
  cfg.MetricsFlushInterval = std::chrono::hours(1);
  cfg.clock = &clock_;
  cfg.logger = Logger::NewLogger(static_cast<int>(LogLevel::kInfo), false, [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  auto q = NewTaskQueue(cfg);
  ASSERT_TRUE(q.ok());
  auto logged = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return !lines.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!logged() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Passes finished before Close saw every key (SCAN may return a key
  // twice while the server grows its table); one cut short by Close may not.
  std::optional<ReclaimStats> last = (*q)->LastReclaim();
  ASSERT_TRUE((*q)->Close().ok());
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(last->keys, 30);
  EXPECT_EQ(last->expired, 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.front();
  EXPECT_NE(line.find("level=WARN msg=\"lease reclamation pass took longer than its period\""),
            std::string::npos)
      << line;
  const size_t keys_at = line.find(" keys=");
  ASSERT_NE(keys_at, std::string::npos) << line;
  // " keys=" is 6 characters long, so atoi starts at the first digit and stops at the first
  // character that is not one.
  EXPECT_GE(std::atoi(line.c_str() + keys_at + 6), 30) << line;
  EXPECT_NE(line.find(" duration="), std::string::npos) << line;
  EXPECT_NE(line.find(" period=1µs"), std::string::npos) << line;
}

TEST_F(TaskQueueTest, RedisDyingMidRunFailsCallsWithoutHanging) {
  // Short periods let the background pass and the metrics flush run against the dead server too,
  // while the calls below are made.
  Open(milliseconds(50), milliseconds(50));
  Task t = Leased("d", "w", kNow);
  ASSERT_TRUE(queue_->AddTask(t).ok());
  ASSERT_TRUE(queue_->PostMetric("job-d", "loss", 0.25));
  server_->Kill();
  const auto start = std::chrono::steady_clock::now();
  Status add = queue_->AddTask(t);
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message().rfind("failed to enqueue task: ", 0), 0u);
  EXPECT_TRUE(add.error().Is(ErrorKind::kIO)) << add.error().message();
  EXPECT_FALSE(queue_->GetTask("d").ok());
  EXPECT_FALSE(queue_->ReclaimExpiredLeases().ok());
  EXPECT_FALSE(queue_->MoveToDeadLetterQueue(t, "x").ok());
  // Close succeeds although the server is gone and a posted metric may still be waiting. The 10 s
  // bound covers all the calls since the kill together.
  EXPECT_TRUE(queue_->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

TEST_F(TaskQueueTest, ClosedQueueFails) {
  Open();
  ASSERT_TRUE(queue_->Close().ok());
  Task t;
  t.id = "late";
  // The server is still running here, so the failures come from the closed queue itself, and the
  // last check shows that nothing reached Redis.
  Status st = queue_->AddTask(t);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(queue_->GetTask("late").ok());
  EXPECT_FALSE(queue_->PostMetric("j", "m", 1));
  EXPECT_EQ(Raw({"EXISTS", "ml:task:late"}), ":0");
}

}  // namespace
}  // namespace dm
