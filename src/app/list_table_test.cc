#include "app/list_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace dm
