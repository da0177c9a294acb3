/*
 * Checks the progress text against fixed sizes and rates.
 */
#include "app/transfer_progress.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(TransferProgressTest, LineShowsDoneTotalRateAndTimeLeft) {
  // The times left can be worked by hand: 1536 MiB remaining at 12 MiB/s is 128 seconds, or 2:08,
  // and 10240 MiB at 1 MiB/s is 10240 seconds, or 2:50:40.
  struct Case {
    int64_t done, total;
    double rate;
    const char* want;
  } cases[] = {
      {0, 0, 0, "ds: 0 B"},
      {512, 2048, 0, "ds: 512 B / 2.0 KiB (25%)"},
      {int64_t{3} << 29, int64_t{3} << 30, 12.0 * (1 << 20),
       "ds: 1.50 GiB / 3.00 GiB (50%)  12.0 MiB/s  ETA 2:08"},
      {int64_t{5} << 30, int64_t{4} << 30, 1 << 20, "ds: 5.00 GiB / 4.00 GiB (100%)  1.0 MiB/s"},
      {0, int64_t{10} << 30, 1 << 20, "ds: 0 B / 10.00 GiB (0%)  1.0 MiB/s  ETA 2:50:40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgressLine("ds", c.done, c.total, c.rate), c.want);
  }
}

}  // namespace
}  // namespace dm
