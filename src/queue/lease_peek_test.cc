/*
 * The tests compare the quick look at raw JSON with the decision that follows from a full decode.
 * Reclaimable supplies the reference answer, and PeekLease may answer kNotExpired only where that
 * answer is false. One test covers the lease rule on Task objects, a table fixes the expected
 * answer for chosen records, and a random test searches combinations of the same ingredients for a
 * record that is wrongly settled. All of them measure against the fixed time kNow, so the system
 * clock plays no part.
 */
#include "queue/lease_peek.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dm {
namespace {

// 2023-11-14T22:13:20Z
const Time kNow = Time(std::chrono::seconds(1700000000));

// What the reclamation decides from the full decode.
bool Reclaimable(std::string_view json) {
  // A record that fails to decode counts as not reclaimable, so the peek may answer either way for
  // it without breaking the rule under test.
  Result<Task> t = DecodeTask(json);
  return t.ok() && HoldsExpiredLease(*t, kNow);
}

// Gives the enum a readable form, so that a failed comparison prints words.
const char* Name(LeasePeek p) { return p == LeasePeek::kNotExpired ? "not expired" : "decode"; }

TEST(LeasePeek, HoldsExpiredLease) {
  Task t;
  t.status = "running";
  // One nanosecond is enough to be expired, because the comparison is strict; the copy with a
  // lease equal to kNow must not be.
  t.lease_expiry = kNow - std::chrono::nanoseconds(1);
  EXPECT_TRUE(HoldsExpiredLease(t, kNow));
  Task at_now = t;
  at_now.lease_expiry = kNow;
  Task no_lease = t;
  no_lease.lease_expiry.reset();
  Task upper = t;
  upper.status = "Running";
  // Each copy breaks just one of the three conditions (time, presence, exact status), so each
  // condition is shown to matter alone.
  for (const Task& u : {at_now, no_lease, upper}) EXPECT_FALSE(HoldsExpiredLease(u, kNow));
}

struct Case {
  const char* name;
  std::string json;
  // The exact answer wanted from PeekLease. kDecode does not mean expired, only that the full
  // decode has to settle it.
  LeasePeek peek;
  // The answer wanted from the full decode. A row with kNotExpired must have false here, or the
  // peek would hide an expired lease.
  bool reclaimable;
};

TEST(LeasePeek, SettlesPlainRecordsAndLeavesTheRestToTheDecode) {
  const std::string head = R"({"id":"t1","job_name":"j","args":"","status":)";
  const std::string tail = R"(,"user_id":"","username":"","created_by":"","retry_count":0,)"
                           R"("max_retries":3})";
  // Both arguments are pasted in as raw JSON, so a string value must bring its own quotes; this
  // also lets rows pass null or escapes. An empty lease leaves the whole member out, which differs
  // from passing null.
  auto rec = [&](const std::string& status, const std::string& lease) {
    return head + status + R"(,"priority":1,"created_at":"2023-11-01T00:00:00Z")" +
           (lease.empty() ? "" : R"(,"lease_expiry":)" + lease) + tail;
  };
  // Zone offsets must be applied before comparing: 03:43:21+05:30 on the 15th is 22:13:21Z on the
  // 14th, one second after kNow and still live, while 14:13:19-08:00 is 22:13:19Z and expired. The
  // duplicate rows show why a repeated member goes to the decode: with status queued, Status
  // running, status queued, the record is reclaimed although its last status says queued, so
  // taking the last one seen would be wrong. Nested rows hold brackets and quotes inside strings,
  // which must not disturb the depth count when a value is skipped.
  const std::vector<Case> cases = {
      // Settled without a decode.
      {"live lease", rec(R"("running")", R"("2023-11-14T22:13:21Z")"), LeasePeek::kNotExpired,
       false},
      {"lease ends at the pass time", rec(R"("running")", R"("2023-11-14T22:13:20Z")"),
       LeasePeek::kNotExpired, false},
      {"live lease in another zone", rec(R"("running")", R"("2023-11-15T03:43:21+05:30")"),
       LeasePeek::kNotExpired, false},
      {"live lease at the last instant", rec(R"("running")", R"("9999-12-31T23:59:59-23:59")"),
       LeasePeek::kNotExpired, false},
      {"queued", rec(R"("queued")", R"("2000-01-01T00:00:00Z")"), LeasePeek::kNotExpired, false},
      {"status in other letter case", rec(R"("Running")", R"("2000-01-01T00:00:00Z")"),
       LeasePeek::kNotExpired, false},
      {"no lease", rec(R"("running")", ""), LeasePeek::kNotExpired, false},
      {"null lease", rec(R"("running")", "null"), LeasePeek::kNotExpired, false},
      {"null status", rec("null", R"("2000-01-01T00:00:00Z")"), LeasePeek::kNotExpired, false},
      {"empty object", "{}", LeasePeek::kNotExpired, false},
      {"running only inside an attempt",
       R"({"id":"a","status":"queued","lease_expiry":"2000-01-01T00:00:00Z",)"
       R"("attempts":[{"attempt":1,"started_at":"2000-01-01T00:00:00Z","status":"running"}]})",
       LeasePeek::kNotExpired, false},
      {"status text inside another string",
       R"({"args":"\"status\":\"running\"}","status":"queued",)"
       R"("lease_expiry":"2000-01-01T00:00:00Z"})",
       LeasePeek::kNotExpired, false},
      {"brackets inside nested strings",
       R"({"datasets":["a]b","}"],"metadata":{"k":"]}\"{"},"status":"queued",)"
       R"("lease_expiry":"2000-01-01T00:00:00Z"})",
       LeasePeek::kNotExpired, false},
      // Left to the decode, which reclaims.
      {"expired", rec(R"("running")", R"("2023-11-14T22:13:19.999999999Z")"), LeasePeek::kDecode,
       true},
      {"expired in another zone", rec(R"("running")", R"("2023-11-14T14:13:19-08:00")"),
       LeasePeek::kDecode, true},
      {"expired in year 1000", rec(R"("running")", R"("1000-01-01T00:00:00Z")"), LeasePeek::kDecode,
       true},
      {"expired at the first instant", rec(R"("running")", R"("0000-01-01T00:00:00+23:59")"),
       LeasePeek::kDecode, true},
      {"expired at the zero time", rec(R"("running")", R"("0001-01-01T00:00:00Z")"),
       LeasePeek::kDecode, true},
      {"expired at the unknown offset", rec(R"("running")", R"("2023-11-14T22:13:19-00:00")"),
       LeasePeek::kDecode, true},
      {"upper-case keys", R"({"STATUS":"running","Lease_Expiry":"2000-01-01T00:00:00Z"})",
       LeasePeek::kDecode, true},
      {"escaped status", rec(R"("\u0072unning")", R"("2000-01-01T00:00:00Z")"), LeasePeek::kDecode,
       true},
      {"escaped key", R"({"st\u0061tus":"running","lease_expiry":"2000-01-01T00:00:00Z"})",
       LeasePeek::kDecode, true},
      {"long s in the key",
       "{\"\xC5\xBFtatus\":\"running\",\"lease_expiry\":\"2000-01-01T00:00:00Z\"}",
       LeasePeek::kDecode, true},
      {"odd white space",
       " \r\n{ \"status\" :\t\"running\" ,\n\"lease_expiry\"\r:\"2000-01-01T00:00:00Z\" } \n",
       LeasePeek::kDecode, true},
      {"byte order mark",
       "\xEF\xBB\xBF{\"status\":\"running\",\"lease_expiry\":\"2000-01-01T00:00:00Z\"}",
       LeasePeek::kDecode, true},
      {"duplicate status, last running",
       R"({"status":"queued","lease_expiry":"2000-01-01T00:00:00Z","status":"running"})",
       LeasePeek::kDecode, true},
      {"duplicate lease, last expired",
       R"({"status":"running","lease_expiry":"2999-01-01T00:00:00Z",)"
       R"("lease_expiry":"2000-01-01T00:00:00Z"})",
       LeasePeek::kDecode, true},
      {"status given three times in two cases",
       R"({"status":"queued","Status":"running","status":"queued",)"
       R"("lease_expiry":"2000-01-01T00:00:00Z"})",
       LeasePeek::kDecode, true},
      // Left to the decode, which does not reclaim.
      {"status spelled twice in two cases",
       R"({"status":"running","lease_expiry":"2000-01-01T00:00:00Z","Status":"queued"})",
       LeasePeek::kDecode, false},
      {"status not a string", R"({"status":1,"lease_expiry":"2000-01-01T00:00:00Z"})",
       LeasePeek::kDecode, false},
      {"lease not a time", R"({"status":"running","lease_expiry":"yesterday"})", LeasePeek::kDecode,
       false},
      {"top level not an object", R"(["running"])", LeasePeek::kDecode, false},
      {"cut short", R"({"status":"running","lease_expiry":"2000-01-01T00:00:00Z")",
       LeasePeek::kDecode, false},
  };
  for (const Case& c : cases) {
    // Checks the table's own claim against the decoder first, so a wrong expectation shows up
    // apart from a wrong peek.
    EXPECT_EQ(Reclaimable(c.json), c.reclaimable) << c.name;
    if (c.peek == LeasePeek::kNotExpired) {
      // Settled rows must also be readable, so that their false in reclaimable comes from the
      // lease rule and not from a decode error.
      EXPECT_TRUE(DecodeTask(c.json).ok()) << c.name;
    }
    EXPECT_STREQ(Name(PeekLease(c.json, kNow)), Name(c.peek)) << c.name;
  }
}

// Records built from random variants of every part the peek reads (key
// spellings, escapes, value types, zones, duplicates, nesting, white
// space, member order): the peek never settles one that the full decode
// reclaims.
TEST(LeasePeek, NeverSettlesARecordTheDecodeReclaims) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937 rng(20240611);
  // The list must not be empty, since its size is the divisor. Repeating an entry raises its
  // chance of being picked.
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // The first three match by ASCII case folding. The long s and the escaped letter make the key
  // non-plain and force a decode, and "statu" is an ordinary unrelated key that the peek skips.
  const std::vector<std::string> status_keys = {R"("status")",      R"("Status")",
                                                R"("STATUS")",      "\"\xC5\xBFtatus\"",
                                                R"("st\u0061tus")", R"("statu")"};
  // "running" is listed twice so that enough records get past the status check to reach the lease
  // time.
  const std::vector<std::string> status_values = {R"("running")",
                                                  R"("running")",
                                                  R"("Running")",
                                                  R"("queued")",
                                                  R"("\u0072unning")",
                                                  R"("runn\u0069ng")",
                                                  "null",
                                                  "1",
                                                  "true",
                                                  R"({"s":"running"})",
                                                  R"(["running"])",
                                                  R"("running ")"};
  const std::vector<std::string> lease_keys = {R"("lease_expiry")", R"("Lease_Expiry")",
                                               R"("LEASE_EXPIRY")", R"("lease\u005fexpiry")",
                                               R"("leaseexpiry")"};
  // The values crowd around kNow: 03:43:19.5+05:30 is half a second before it, and 03:43:20+05:30
  // is exactly kNow and so not expired. The 1677 time lies one nanosecond below what a signed
  // 64-bit count of nanoseconds since 1970 can hold, so arithmetic in that form would overflow.
  const std::vector<std::string> lease_values = {R"("2023-11-14T22:13:19Z")",
                                                 R"("2023-11-14T22:13:20Z")",
                                                 R"("2023-11-14T22:13:21Z")",
                                                 R"("2023-11-15T03:43:19.5+05:30")",
                                                 R"("2023-11-15T03:43:20+05:30")",
                                                 R"("2023-11-14T14:13:19-08:00")",
                                                 R"("2023-11-14T22:13:19.999999999Z")",
                                                 R"("2000-01-01T00:00:00Z")",
                                                 R"("2999-01-01T00:00:00Z")",
                                                 R"("1000-01-01T00:00:00Z")",
                                                 R"("0000-01-01T00:00:00+23:59")",
                                                 R"("9999-12-31T23:59:59-23:59")",
                                                 R"("1677-09-21T00:12:43.145224191Z")",
                                                 "null",
                                                 "5",
                                                 R"("not a time")",
                                                 R"("2000\u002d01-01T00:00:00Z")"};
  // These must not influence the answer. The metadata and attempts entries carry a running status
  // below the top level, and others put brackets or escaped quotes inside strings to mislead a
  // careless skip.
  const std::vector<std::string> others = {
      R"("id":"x")",
      R"("args":"a \"quoted\" } ] \\ text")",
      R"("priority":3)",
      R"("priority":1.5)",
      R"("metadata":{"status":"running","lease_expiry":"2000-01-01T00:00:00Z"})",
      R"("attempts":[{"attempt":1,"started_at":"2000-01-01T00:00:00Z","status":"running"}])",
      R"("datasets":["a","b{"])",
      R"("unknown":[1,{"x":[null,true]}])",
      R"("retry_count":0,"max_retries":3)"};
  const std::vector<std::string> spaces = {"", "", "", " ", "\n", "\t ", "\r\n"};

  // Without these flags the loop could pass while never producing a reclaimable record, or with a
  // peek that always answers kDecode.
  bool saw_reclaimable = false, saw_settled = false;
  for (int n = 0; n < 20000; ++n) {
    // Each member is kept as separate tokens, so that white space can be put before the key, the
    // colon and the value.
    std::vector<std::vector<std::string>> members;
    auto add = [&](const std::vector<std::string>& keys, const std::vector<std::string>& values) {
      members.push_back({pick(keys), ":", pick(values)});
    };
    // Leaves the member out in about one record of eight, which covers missing fields.
    if (rng() % 8 != 0) add(status_keys, status_values);
    if (rng() % 8 != 0) add(lease_keys, lease_values);
    // The start value is 0 to 5 and the loop runs only above 3: 4 adds one extra status, 5 adds
    // two, and the rest add none. Most records therefore stay free of these duplicates.
    for (int i = static_cast<int>(rng() % 6); i > 3; --i) add(status_keys, status_values);
    for (int i = static_cast<int>(rng() % 6); i > 3; --i) add(lease_keys, lease_values);
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) members.push_back({pick(others)});
    // Varies which of several duplicates comes last, and whether the lease precedes the status.
    std::shuffle(members.begin(), members.end(), rng);

    std::string json = pick(spaces) + "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) json += pick(spaces) + ",";
      for (const std::string& token : members[i]) json += pick(spaces) + token;
    }
    json += pick(spaces) + "}" + pick(spaces);

    const bool reclaimable = Reclaimable(json);
    const LeasePeek peek = PeekLease(json, kNow);
    saw_reclaimable |= reclaimable;
    saw_settled |= peek == LeasePeek::kNotExpired;
    // The check runs in one direction only: kDecode for a record that is not reclaimable costs a
    // decode but loses nothing.
    if (reclaimable) {
      ASSERT_EQ(peek, LeasePeek::kDecode) << json;
    }
  }
  EXPECT_TRUE(saw_reclaimable);
  EXPECT_TRUE(saw_settled);
}

}  // namespace
}  // namespace dm
