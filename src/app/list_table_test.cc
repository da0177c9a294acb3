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
  auto t = ParseRFC3339("2024-01-31T23:59:59.5Z");
  ASSERT_TRUE(t.ok());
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
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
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
    const CivilTime local = ToLocal(own);
    EXPECT_EQ(FormatLastAccess(own),
              fmt::format("2026-01-{:02} {:02}:{:02}:05", local.day, local.hour, local.minute))
        << zone;
  }
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ListTableTest, IncomingSectionOnlyWithPartialCopies) {
  EXPECT_EQ(FormatIncomingSection({}, kZeroTime), "");
  const Time now = Time(std::chrono::seconds(1706745599));
  std::vector<PartialCopy> copies(2);
  copies[0].name = "big";
  copies[0].size_bytes = 3 << 20;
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
  for (const Case& c :
       {Case{std::chrono::minutes(-5), "0m"}, Case{std::chrono::minutes(61), "1h 1m"},
        Case{std::chrono::hours(24), "1d 0h"}}) {
    EXPECT_EQ(FormatAge(c.age), c.want);
  }
}

}  // namespace
}  // namespace dm
