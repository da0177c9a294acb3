/*
 * Compares the listing text with whole expected strings, so a change to padding, line breaks or
 * section order fails here. Tests that print a time without a zone of its own first set TZ and
 * call tzset, since such a time is shown in the host zone. The last test covers the calculation
 * behind the excess line, which the long-form test passes in ready-made.
 */
#include "app/list_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace dm {
namespace {

TEST(ListTableTest, EmptyListingHasHeaderAndZeroTotal) {
  EXPECT_EQ(FormatDatasetTable({}),
            "Datasets on ML server:\n======================\n\nTotal: 0.00 GB\n");
}

TEST(ListTableTest, RowsPadSizeInMBAndAccessTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  // The half second is dropped, not rounded up, which would carry the time into February.
  auto t = ParseRFC3339("2024-01-31T23:59:59.5Z");
  ASSERT_TRUE(t.ok());
  // The third name has 34 characters, so it gets no padding and shifts its size to the right. The
  // total is 3 GB plus 1.5 MB, which still rounds to 3.00 GB.
  std::vector<DatasetInfo> rows = {
      {"imagenet", 1572864, "ml", *t},
      {"no-record", 0, "ml", kZeroTime},
      {std::string(34, 'x'), int64_t{3} << 30, "ml", kZeroTime},
  };
  EXPECT_EQ(FormatDatasetTable(rows),
            "Datasets on ML server:\n"
            "======================\n"
            "imagenet                             1.50 MB    Last access: 2024-01-31 23:59:59\n"
            "no-record                            0.00 MB    Last access: unknown\n" +
                std::string(34, 'x') +
                "    3072.00 MB    Last access: unknown\n"
                "\nTotal: 3.00 GB\n");
}

// The last access is shown in the zone the time carries, with no zone
// written, whatever the host zone is; only the zero time is "unknown".
TEST(ListTableTest, LastAccessIsShownInItsOwnZone) {
  const char* was = std::getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer from getenv. An
  // empty optional records that TZ was not set at all, which differs from set but empty.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // The rows for years 0000 and 9999 would leave the four-digit years if they were converted to
  // UTC. The last row is the same instant as the zero time written with an offset, so it reads
  // "unknown", while one nanosecond past zero is a real time.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-02T03:04:05+02:00", "2026-01-02 03:04:05"},
      {"2026-01-02T03:04:05.999-09:30", "2026-01-02 03:04:05"},
      {"2026-01-02T03:04:05Z", "2026-01-02 03:04:05"},
      {"1000-01-01T00:00:00Z", "1000-01-01 00:00:00"},
      {"0000-01-01T00:00:00+23:59", "0000-01-01 00:00:00"},
      {"9999-12-31T23:59:59-23:59", "9999-12-31 23:59:59"},
      {"1970-01-01T00:00:00Z", "1970-01-01 00:00:00"},
      {"0001-01-01T00:00:00.000000001Z", "0001-01-01 00:00:00"},
      {"0001-01-01T00:00:00Z", "unknown"},
      {"0001-01-01T05:30:00+05:30", "unknown"},
  };
  // The zones lie on both sides of UTC, and one has a half-hour offset, so a conversion to host
  // time by mistake would change the text.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/Los_Angeles", "Pacific/Kiritimati"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const auto& [text, shown] : cases) {
      Result<Time> t = ParseRFC3339(text);
      ASSERT_TRUE(t.ok()) << text;
      EXPECT_EQ(FormatLastAccess(*t), shown) << zone << " " << text;
    }
    // A time the program took from its clock is shown in the host zone.
    const Time own = Time(std::chrono::seconds(1767315845));  // 2026-01-02T01:04:05Z
    // Only the day, hour and minute vary with these zones: the instant is 17:04 on the 1st in Los
    // Angeles and 15:04 on the 2nd in Kiritimati. Year, month and seconds can therefore be fixed
    // in the expected text.
    const CivilTime local = ToLocal(own);
    EXPECT_EQ(FormatLastAccess(own),
              fmt::format("2026-01-{:02} {:02}:{:02}:05", local.day, local.hour, local.minute))
        << zone;
  }
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  // The C library has to read TZ again, or later tests would run in the last zone of the loop.
  tzset();
}

TEST(ListTableTest, IncomingSectionOnlyWithPartialCopies) {
  EXPECT_EQ(FormatIncomingSection({}, kZeroTime), "");
  const Time now = Time(std::chrono::seconds(1706745599));
  std::vector<PartialCopy> copies(2);
  copies[0].name = "big";
  copies[0].size_bytes = 3 << 20;
  // 50 hours is two days and two hours. The other copy, 59 seconds old, has not filled a minute
  // and reads "0m".
  copies[0].last_attempt = now - std::chrono::hours(50);
  copies[1].name = "fresh";
  copies[1].last_attempt = now - std::chrono::seconds(59);
  EXPECT_EQ(FormatIncomingSection(copies, now),
            "\nIncoming:\n"
            "big                                  3.00 MB    Age: 2d 2h\n"
            "fresh                                0.00 MB    Age: 0m\n");
  struct Case {
    Duration age;
    const char* want;
  };
  // A day and a zero hour count are both printed, and minutes are left out once there are days.
  for (const Case& c :
       {Case{std::chrono::minutes(-5), "0m"}, Case{std::chrono::minutes(61), "1h 1m"},
        Case{std::chrono::hours(24), "1d 0h"}}) {
    EXPECT_EQ(FormatAge(c.age), c.want);
  }
}

// The long form: hold lines under their row (a job name's control
// characters escaped, so that it cannot add a line), a failed lookup, then
// the total, the partial copies and the budget's excess.
TEST(ListTableTest, LongFormShowsHoldsCopiesAndExcess) {
  // `now` carries no zone, so the expected times hold only with the host zone set to UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  const Time now = Time(std::chrono::seconds(1706745599));
  std::vector<DatasetEntry> entries(3);
  entries[0].info = {"big", int64_t{2} << 30, "ml", now};
  // The second job name tries to forge a total line and to clear the terminal with an escape
  // sequence. Both control characters must appear as visible text, \n and \x1b.
  entries[0].holders = {{"job-1", now + std::chrono::hours(1), ""},
                        {"x\nTotal: 0.00 GB\x1b[2J", now + std::chrono::hours(2), "running"}};
  entries[1].info = {"lost", 0, "ml", kZeroTime};
  entries[1].judged = false;
  entries[1].lookup_error = "redis: down\nsecond line";
  entries[2].info = {"plain", 1048576, "ml", kZeroTime};
  std::vector<PartialCopy> copies(1);
  copies[0].name = "part";
  copies[0].last_attempt = now - std::chrono::minutes(7);
  const std::string rows = "Datasets on ML server:\n======================\n"
                           "big                               2048.00 MB    Last access: 2024-01-31 23:59:59\n";
  // The excess is taken as given and not checked against the entries; its job list does not appear
  // in the output. The total is 2 GB plus 1 MB, shown as 2.00 GB.
  EXPECT_EQ(FormatLongListing(entries, copies, now, HeldExcess{int64_t{1} << 30, {"big"}, {"job-1"}}),
            rows +
                "    Held by job-1 until 2024-02-01 00:59:59\n"
                "    Held by x\\nTotal: 0.00 GB\\x1b[2J until 2024-02-01 01:59:59\n"
                "lost                                 0.00 MB    Last access: unknown\n"
                "    Lookup failed: redis: down\\nsecond line\n"
                "plain                                1.00 MB    Last access: unknown\n"
                "\nTotal: 2.00 GB\n"
                "\nIncoming:\n"
                "part                                 0.00 MB    Age: 7m\n"
                "\nSize budget exceeded by datasets in use: 1.00 GB over max_size_gb (big)\n");
  // Without copies or excess the long form ends with the total, as the
  // table does.
  entries.resize(1);
  const std::string plain = FormatLongListing(entries, {}, now, std::nullopt);
  // The expected ending is 16 characters long, counting its two line breaks, so nothing may follow
  // the total.
  EXPECT_EQ(plain.substr(plain.size() - 16), "\nTotal: 2.00 GB\n");
}

// Only what no cleanup can take counts: held datasets, unjudged ones and
// names the rule refuses; free ones could still go. No excess without a
// held dataset among them, or within the budget.
TEST(ListTableTest, HeldOverBudgetCountsWhatNoCleanupCanTake) {
  const int64_t gb = int64_t{1} << 30;
  auto entry = [](std::string name, int64_t size, std::vector<std::string> jobs, bool judged) {
    DatasetEntry e;
    e.info = {std::move(name), size, "ml", kZeroTime};
    for (std::string& j : jobs) e.holders.push_back({std::move(j), kZeroTime, ""});
    e.judged = judged;
    return e;
  };
  // What cannot be taken is a and b at 1 GB each, plus "lost" and "bad:name" at half a GB each: 3
  // GB in all. The 5 GB of "free" do not count.
  std::vector<DatasetEntry> entries = {entry("a", gb, {"j1", "j2"}, true),
                                       entry("b", gb, {"j2"}, true), entry("free", 5 * gb, {}, true),
                                       entry("lost", gb / 2, {}, false), entry("bad:name", gb / 2, {}, true)};
  std::optional<HeldExcess> got = HeldOverBudget(entries, gb);
  ASSERT_TRUE(got.has_value());
  // 3 GB against a budget of 1 GB leaves 2 GB. The unjudged and the refused dataset add to the
  // bytes but are not named.
  EXPECT_EQ(got->over_bytes, 2 * gb);
  EXPECT_EQ(got->datasets, (std::vector<std::string>{"a", "b"}));
  // j2 holds both datasets but is listed once.
  EXPECT_EQ(got->jobs, (std::vector<std::string>{"j1", "j2"}));
  // Exactly at the budget is not an excess.
  EXPECT_FALSE(HeldOverBudget(entries, 3 * gb).has_value());
  // With a and b gone, 1 GB that cannot be taken still stands against a budget of one byte, but
  // nobody holds any of it, so no excess is reported.
  entries.erase(entries.begin(), entries.begin() + 2);
  EXPECT_FALSE(HeldOverBudget(entries, 1).has_value());
}

}  // namespace
}  // namespace dm
