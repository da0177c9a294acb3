/*
 * Pins down the JSON text of a Task: which keys are written and in what order, how values are
 * escaped, and which input is taken or refused. Expected output is compared as exact strings, and
 * several tests decode a text and encode the result again, so a change in either direction shows
 * up as a difference in the text. Tests whose outcome depends on the host zone set it through the
 * fixture; times read from text carry the offset they were written with.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/zone_for_test.h"
#include "queue/task.h"

namespace dm {
namespace {

// Builds a time from seconds and nanoseconds since the Unix epoch, cast to the tick of Time. The
// result is written in the host zone: At(1700000000) is 22:13:20 UTC and comes out as
// 23:13:20+01:00 under Europe/Berlin.
Time At(int64_t secs, int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

// gtest builds a new fixture for each test, so zone_ lives for one test only. Zone may be called
// again within a test, as the loop over host zones does.
class TaskJSON : public ::testing::Test {
 protected:
  static void Zone(const char* tz) { ZoneForTest::Set(tz); }

 private:
  ZoneForTest zone_;
};

// These eleven keys are written even when their values are empty or zero. The other fields are
// left out while unset, so a field that starts to appear here changes the text of each stored
// task.
TEST_F(TaskJSON, MinimalTaskHasElevenKeys) {
  Task t;
  EXPECT_EQ(*EncodeTask(t),
            R"({"id":"","job_name":"","args":"","status":"","priority":0,)"
            R"("created_at":"0001-01-01T00:00:00Z","user_id":"","username":"","created_by":"",)"
            R"("retry_count":0,"max_retries":0})");
}

TEST_F(TaskJSON, FullTaskKeepsKeyOrderAndEscapes) {
  Zone("Europe/Berlin");
  Task t;
  t.id = "t-1";
  t.job_name = "train<&>";
  t.args = "--lr=0.1 \"quoted\"";
  t.status = "running";
  t.priority = -5;
  // 120000000 ns is written as ".12": trailing zeros of the fraction are dropped, and a whole
  // second such as started_at gets no fraction.
  t.created_at = At(1700000000, 120000000);
  t.started_at = At(1700000001);
  // A time that is set to zero is still written, as year 1 in UTC. Only an unset one leaves its
  // key out.
  t.ended_at = kZeroTime;
  t.worker_id = "w1";
  t.error = "e";
  t.output = "o";
  t.snapshot_id = "s";
  // The second spec has just a name, so its empty version, checksum and uri must be absent from
  // the output.
  t.dataset_specs = {{"imagenet", "v2", "abc", "nas://x"}, {"only-name", "", "", ""}};
  t.datasets = {"a", "b"};
  // Metadata keys come out in byte order, whatever order they were given in: "Alpha" (0x41) before
  // "alpha" (0x61), then "zeta", and last the key that starts with byte 0xC3, which is written as
  // plain UTF-8.
  t.metadata = {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}, {"\xc3\xa9t\xc3\xa9", "4"}};
  t.cpu = 4;
  t.memory_gb = 16;
  t.gpu = 1;
  t.gpu_memory = "24GB";
  t.user_id = "u";
  t.username = "n";
  t.created_by = "c";
  t.lease_expiry = At(1700000300, 5);
  t.leased_by = "w1";
  t.retry_count = 1;
  t.max_retries = 3;
  t.last_error = "le";
  t.next_retry = At(1700000400);
  Attempt a;
  a.attempt = 1;
  a.started_at = At(1700000001);
  a.status = "failed";
  a.failure_class = "code";
  a.exit_code = 2;
  a.signal = "SIGTERM";
  a.log_tail = "tail";
  // The default Attempt shows the keys an attempt has at the least: attempt, started_at and
  // status.
  t.attempts = {a, Attempt{}};
  // A disabled tracker keeps its "enabled":false, while its empty string is left out.
  t.tracking = TrackingConfig{MLflowTrackingConfig{true, "local", "http://m"},
                              TensorBoardTrackingConfig{false, ""},
                              WandbTrackingConfig{true, "online", "k", "p", "e"}};
  const std::string want =
      R"({"id":"t-1","job_name":"train\u003c\u0026\u003e","args":"--lr=0.1 \"quoted\"",)"
      R"("status":"running","priority":-5,"created_at":"2023-11-14T23:13:20.12+01:00",)"
      R"("started_at":"2023-11-14T23:13:21+01:00","ended_at":"0001-01-01T00:00:00Z",)"
      R"("worker_id":"w1","error":"e","output":"o","snapshot_id":"s",)"
      R"("dataset_specs":[{"name":"imagenet","version":"v2","checksum":"abc","uri":"nas://x"},)"
      R"({"name":"only-name"}],"datasets":["a","b"],)"
      R"("metadata":{"Alpha":"2","alpha":"3","zeta":"1","été":"4"},)"
      R"("cpu":4,"memory_gb":16,"gpu":1,"gpu_memory":"24GB","user_id":"u","username":"n",)"
      R"("created_by":"c","lease_expiry":"2023-11-14T23:18:20.000000005+01:00","leased_by":"w1",)"
      R"("retry_count":1,"max_retries":3,"last_error":"le",)"
      R"("next_retry":"2023-11-14T23:20:00+01:00",)"
      R"("attempts":[{"attempt":1,"started_at":"2023-11-14T23:13:21+01:00","status":"failed",)"
      R"("failure_class":"code","exit_code":2,"signal":"SIGTERM","log_tail":"tail"},)"
      R"({"attempt":0,"started_at":"0001-01-01T00:00:00Z","status":""}],)"
      R"("tracking":{"mlflow":{"enabled":true,"mode":"local","tracking_uri":"http://m"},)"
      R"("tensorboard":{"enabled":false},)"
      R"("wandb":{"enabled":true,"mode":"online","api_key":"k","project":"p","entity":"e"}}})";
  Result<std::string> json = EncodeTask(t);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, want);
  Result<Task> back = DecodeTask(*json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Equality catches a field lost in decoding; encoding once more also catches a changed offset or
  // order in the text.
  EXPECT_EQ(*back, t);
  EXPECT_EQ(*EncodeTask(*back), want);
}

TEST_F(TaskJSON, ReadingIsLenientAboutKeysAndNulls) {
  struct Case {
    std::string name;
    std::string json;
    std::string rewritten;
  };
  // The shared end of the expected texts, from created_at to the closing brace. Cases that change
  // something in this stretch spell it out instead.
  const std::string tail =
      R"("created_at":"0001-01-01T00:00:00Z","user_id":"","username":"","created_by":"",)"
      R"("retry_count":0,"max_retries":0})";
  // In the offsets case the fraction ".500" is rewritten as ".5", so a value is kept but not its
  // trailing zeros. The last case cuts the closing brace off tail to add "tracking":{}: an empty
  // object counts as present, unlike null.
  const Case cases[] = {
      {"unknown keys are dropped", R"({"id":"x","future_field":{"a":[1,2]},"status":"queued"})",
       R"({"id":"x","job_name":"","args":"","status":"queued","priority":0,)" + tail},
      {"keys match ignoring case",
       R"({"ID":"x","Job_Name":"j","PRIORITY":7,"LEASE_EXPIRY":"2023-11-14T22:13:20Z"})",
       R"({"id":"x","job_name":"j","args":"","status":"","priority":7,)"
       R"("created_at":"0001-01-01T00:00:00Z","user_id":"","username":"","created_by":"",)"
       R"("lease_expiry":"2023-11-14T22:13:20Z","retry_count":0,"max_retries":0})"},
      {"nulls leave zero values",
       R"({"id":null,"priority":null,"lease_expiry":null,"metadata":null,"datasets":null,)"
       R"("tracking":null,"attempts":null})",
       R"({"id":"","job_name":"","args":"","status":"","priority":0,)" + tail},
      {"whole null", "null",
       R"({"id":"","job_name":"","args":"","status":"","priority":0,)" + tail},
      {"offsets are kept", R"({"created_at":"2023-11-15T00:13:20.500+02:00"})",
       R"({"id":"","job_name":"","args":"","status":"","priority":0,)"
       R"("created_at":"2023-11-15T00:13:20.5+02:00","user_id":"","username":"","created_by":"",)"
       R"("retry_count":0,"max_retries":0})"},
      {"empty tracking stays present", R"({"tracking":{}})",
       R"({"id":"","job_name":"","args":"","status":"","priority":0,)" +
           tail.substr(0, tail.size() - 1) + R"(,"tracking":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Task> t = DecodeTask(c.json);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(*EncodeTask(*t), c.rewritten);
  }
}

// A record another program wrote comes back byte for byte when it is read
// and written again, whatever the host zone: every time keeps the offset
// (or "Z", or "-00:00") it was written with, over years 0000 to 9999.
TEST_F(TaskJSON, CarriedTimesComeBackByteIdenticalUnderAnyHostZone) {
  // The times sit at the edges. The next_retry value falls in year 10000 once turned into UTC, and
  // the first attempt's start falls before year 0, so a detour through UTC would break them. The
  // second attempt starts at the very instant of the zero time, yet must keep its +01:00.
  const std::string stored =
      R"({"id":"t","job_name":"j","args":"","status":"running","priority":1,)"
      R"("created_at":"2024-06-01T12:00:00+02:00","started_at":"2024-06-01T08:34:05.5Z",)"
      R"("ended_at":"2024-06-01T12:00:00-00:00","user_id":"","username":"","created_by":"",)"
      R"("lease_expiry":"1000-01-01T00:00:00Z","leased_by":"w","retry_count":0,"max_retries":3,)"
      R"("next_retry":"9999-12-31T23:59:59.999999999-23:59",)"
      R"("attempts":[{"attempt":1,"started_at":"0000-01-01T00:00:00+23:59",)"
      R"("ended_at":"2024-06-01T17:45:00.000000001+05:45","status":"failed"},)"
      R"({"attempt":2,"started_at":"0001-01-01T01:00:00+01:00","status":"running"}]})";
  for (const char* zone :
       {"UTC", "Asia/Kolkata", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zone);
    Zone(zone);
    Result<Task> t = DecodeTask(stored);
    ASSERT_TRUE(t.ok()) << t.error().message();
    Result<std::string> again = EncodeTask(*t);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, stored);
  }
}

// A year outside 0 to 9999, as the time would be written in its own zone,
// cannot be written; the same instant in a zone that keeps it in range can.
TEST_F(TaskJSON, TimesOutsideTheYearRangeCannotBeWritten) {
  // Kolkata is 5:30 ahead of UTC, so the local year changes at 18:30Z.
  Zone("Asia/Kolkata");
  const Time last = *ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  const Time first = *ParseRFC3339("0000-01-01T00:00:00Z");
  struct Case {
    Time at;
    bool ok;
  };
  // InOffset takes minutes. One hour past last is 00:59:59 in year 10000 UTC, but 22:59:59 on the
  // last day of 9999 at -120, so it can be written. At -60, first becomes 23:00 of the year before
  // 0 and cannot. Six hours before last is 23:29:59 local time; adding an hour keeps the local
  // zone and crosses into 10000.
  const Case cases[] = {
      {last, true},
      {first, true},
      {last + std::chrono::nanoseconds(1), false},
      {first - std::chrono::nanoseconds(1), false},
      {(last + std::chrono::hours(1)).InOffset(-120), true},
      {first.InOffset(-60), false},
      // In the host zone, 9999-12-31T18:30:00Z is already 10000-01-01.
      {(last - std::chrono::hours(6)).InLocal(), true},
      {(last - std::chrono::hours(6)).InLocal() + std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    Task t;
    t.created_at = c.at;
    Result<std::string> json = EncodeTask(t);
    EXPECT_EQ(json.ok(), c.ok) << FormatRFC3339NanoUTC(c.at);
    if (!json.ok()) {
      EXPECT_NE(json.error().message().find("Time.MarshalJSON: year outside of range [0,9999]"),
                std::string::npos)
          << json.error().message();
    }
    // The year rule also holds for a time nested in an attempt, and one bad attempt fails the
    // whole task.
    Task a;
    a.attempts = {Attempt{}};
    a.attempts[0].started_at = c.at;
    EXPECT_EQ(EncodeTask(a).ok(), c.ok);
  }
}

TEST_F(TaskJSON, BadValuesFailTheWholeDecode) {
  // Integer fields refuse a fraction or exponent even when the value is whole, as in 2.0 and 1e2.
  // 9223372036854775808 is 2^63, one more than int64_t holds. A top-level array is refused,
  // although a top-level null is accepted.
  const std::string bad[] = {
      R"({"id":"x","priority":1.5})",
      R"({"priority":2.0})",
      R"({"priority":1e2})",
      R"({"retry_count":9223372036854775808})",
      R"({"cpu":"4"})",
      R"({"created_at":"yesterday"})",
      R"({"lease_expiry":12})",
      R"({"datasets":"a"})",
      R"({"datasets":[1]})",
      R"({"metadata":{"k":1}})",
      R"({"attempts":[{"exit_code":0.5}]})",
      R"({"tracking":{"wandb":{"enabled":"yes"}}})",
      R"({"dataset_specs":[7]})",
      R"([])",
      R"(not json)",
      R"({"id":"x")",
  };
  for (const std::string& json : bad) {
    Result<Task> t = DecodeTask(json);
    EXPECT_FALSE(t.ok()) << json;
  }
  // The error must name the field, so that a bad record can be traced to its cause.
  Result<Task> t = DecodeTask(R"({"id":"x","priority":1.5})");
  EXPECT_NE(t.error().message().find("priority"), std::string::npos) << t.error().message();
}

}  // namespace
}  // namespace dm
