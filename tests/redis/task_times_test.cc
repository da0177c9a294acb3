// Task records that other programs wrote, with times anywhere in years
// 0000-9999 and in any offset, through a lease-reclamation pass against a
// real redis-server: which leases have run out, and that every time the
// pass carries is written back as it was read, whatever the host zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/manual_clock.h"
#include "queue/task_queue.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

// 2023-11-14T22:13:20.7Z
const Time kNow = Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(700);

// The times another program wrote, each in its own spelling of the zone.
const std::string kCarried =
    R"("created_at":"2024-06-01T12:00:00+02:00","started_at":"2024-06-01T08:34:05.5Z",)"
    R"("ended_at":"1000-06-01T12:00:00-00:00",)";
const std::string kAttempts =
    R"("attempts":[{"attempt":1,"started_at":"0000-01-01T00:00:00+23:59",)"
    R"("ended_at":"2024-06-01T17:45:00.000000001+05:45","status":"failed"}])";

std::string Stored(const std::string& id, const std::string& lease, int max_retries) {
  return R"({"id":")" + id + R"(","job_name":"j-)" + id +
         R"(","args":"","status":"running","priority":2,)" + kCarried +
         R"("user_id":"u","username":"n","created_by":"c","lease_expiry":")" + lease +
         R"(","leased_by":"w","retry_count":0,"max_retries":)" + std::to_string(max_retries) + "," +
         kAttempts + "}";
}

class TaskTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    auto s = RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    QueueConfig cfg;
    cfg.RedisAddr = server_->addr();
    cfg.ReclaimInterval = std::chrono::hours(1);
    cfg.MetricsFlushInterval = std::chrono::hours(1);
    cfg.clock = &clock_;
    auto q = NewTaskQueue(cfg);
    ASSERT_TRUE(q.ok()) << q.error().message();
    queue_ = std::move(*q);
  }
  void TearDown() override {
    queue_.reset();
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string Raw(const std::vector<std::string>& args) {
    Result<std::string> r = server_->RawCommand(args);
    return r.ok() ? *r : "error: " + r.error().message();
  }

  std::optional<std::string> saved_tz_;
  std::unique_ptr<RedisServer> server_;
  ManualClock clock_{kNow};
  std::unique_ptr<TaskQueue> queue_;
};

TEST_F(TaskTimesTest, LeasesAcrossTheYearRangeAndCarriedTimesKeepTheirText) {
  struct Zone {
    const char* tz;
    const char* now;  // the pass time as this host writes it
  };
  const Zone zones[] = {{"UTC", "2023-11-14T22:13:20.7Z"},
                        {"Asia/Kolkata", "2023-11-15T03:43:20.7+05:30"},
                        {"America/New_York", "2023-11-14T17:13:20.7-05:00"}};
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    setenv("TZ", z.tz, 1);
    tzset();
    ASSERT_EQ(Raw({"FLUSHDB"}), "+OK");
    const std::string old = Stored("old", "1000-01-01T00:00:00Z", 3);
    const std::string first = Stored("first", "0000-01-01T00:00:00+23:59", 0);
    const std::string last = Stored("last", "9999-12-31T23:59:59-23:59", 3);
    const std::string live = Stored("live", "2023-11-15T03:43:21+05:30", 3);
    for (const auto& [id, text] : {std::pair{"old", old}, std::pair{"first", first},
                                   std::pair{"last", last}, std::pair{"live", live}}) {
      ASSERT_EQ(Raw({"SET", std::string("ml:task:") + id, text}), "+OK");
    }

    ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());

    // A lease that ran out in the year 1000 is retried at once.
    EXPECT_EQ(Raw({"GET", "ml:task:old"}),
              R"({"id":"old","job_name":"j-old","args":"","status":"queued","priority":2,)" +
                  kCarried +
                  R"("user_id":"u","username":"n","created_by":"c","retry_count":1,)"
                  R"("max_retries":3,"last_error":"worker w lease expired","next_retry":")" +
                  z.now + R"(",)" + kAttempts + "}");
    EXPECT_EQ(Raw({"ZSCORE", "ml:queue", "old"}), "2");
    // One that ran out at the first instant of the range, with no retry
    // left, is dead-lettered with everything else as it was read.
    EXPECT_EQ(Raw({"GET", "task:dlq:first"}),
              R"({"id":"first","job_name":"j-first","args":"","status":"failed","priority":2,)" +
                  kCarried +
                  R"("error":"DLQ: lease expiry after max retries. Last error: ",)"
                  R"("user_id":"u","username":"n","created_by":"c",)"
                  R"("lease_expiry":"0000-01-01T00:00:00+23:59","leased_by":"w",)"
                  R"("retry_count":0,"max_retries":0,)" +
                  kAttempts + "}");
    EXPECT_EQ(Raw({"GET", "ml:task:first"}), first);
    // Leases that end at the last instant of the range, or a second after
    // the pass, stand.
    EXPECT_EQ(Raw({"GET", "ml:task:last"}), last);
    EXPECT_EQ(Raw({"GET", "ml:task:live"}), live);
    EXPECT_EQ(Raw({"EXISTS", "task:dlq:last"}), ":0");
    EXPECT_EQ(Raw({"EXISTS", "task:dlq:live"}), ":0");
  }
}

}  // namespace
}  // namespace dm
