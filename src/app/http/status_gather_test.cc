#include "app/http/status_gather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

constexpr int64_t kNow = 1706745600;

DatasetEntry Entry(std::string name, int64_t last_access, std::vector<std::string> holders = {},
                   bool judged = true) {
  DatasetEntry e;
  e.info.name = std::move(name);
  e.info.size_bytes = 100;
  if (last_access != 0) e.info.last_access = Time::FromUnix(last_access);
  e.judged = judged;
  for (std::string& h : holders) e.holders.push_back({std::move(h), Time::FromUnix(kNow + 60), ""});
  return e;
}

TEST(NextCleanupTexts, ReadsThePlanAndSaysWhatComesNext) {
  const std::vector<DatasetEntry> entries = {
      Entry("aged", kNow - 30 * 3600),             // planned for age
      Entry("big-old", kNow - 20 * 3600),          // planned for size
      Entry("busy", kNow - 40 * 3600, {"job-7"}),  // reached, held
      Entry("held-fresh", kNow - 60, {"job-8", "job-9"}),
      Entry("locked", kNow - 50 * 3600),
      Entry("lru", kNow - 21 * 3600),  // first left in the size order
      Entry("fresh", kNow - 21 * 3600 + 7200),
      Entry("no-record", 0, {}, false),
      Entry("a:b", 0),  // fails the name rule
  };
  CleanupReport plan;
  plan.archived = {{"aged", kReasonMaxAge, 100, "", {}}, {"big-old", kReasonMaxSize, 100, "", {}}};
  plan.skipped = {{"no-record", kSkipUnjudged, {}, "redis down"},
                  {"a:b", kSkipInvalidName, {}, ""},
                  {"busy", kSkipHeld, {"job-7"}, ""},
                  {"locked", kSkipLocked, {}, ""}};
  const std::vector<std::string> want = {
      "archived for age",
      "archived for size",
      "kept: held by job-7",
      "kept: held by job-8, job-9",
      "kept: a fetch or a move has its lock",
      "next for size; archived for age in 3 h",
      "archived for age in 5 h",
      "kept: its record could not be read",
      "kept: its name fails the name rule",
  };
  EXPECT_EQ(NextCleanupTexts(entries, &plan, kNow, 24), want);

  // Without a recorded access the first in name order goes first for
  // size; the others are never archived for age.
  const std::vector<DatasetEntry> unrecorded = {Entry("b", 0), Entry("a", 0),
                                                Entry("c", kNow - 3600)};
  EXPECT_EQ(NextCleanupTexts(unrecorded, &plan, kNow, 24),
            (std::vector<std::string>{"kept: no recorded access", "next for size",
                                      "archived for age in 23 h"}));

  // While a cleanup runs there is no plan to read.
  EXPECT_EQ(NextCleanupTexts(unrecorded, nullptr, kNow, 24),
            std::vector<std::string>(3, "a cleanup is running now"));
}

}  // namespace
}  // namespace dm
