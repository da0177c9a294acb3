/*
 * Checks that a fetch error keeps its message, cause and typed detail, and that these survive
 * another level of wrapping.
 */
#include "common/data_fetch_error.h"

#include <gtest/gtest.h>

#include "common/printf.h"

namespace dm {
namespace {

TEST(DataFetchErrorTest, MessageDetailAndCause) {
  Error inner("dataset not found on NAS", ErrorKind::kNotFound);
  Error err = NewDataFetchError("A", "B", inner);
  EXPECT_EQ(err.message(), "failed to fetch dataset A for job B: dataset not found on NAS");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "dataset not found on NAS");
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));

  // Still found after further wrapping.
  Error outer = Error::Wrap("fetch", err);
  // The detail sits one level down, on the cause of outer, so As has to follow the chain; the
  // pointer stays valid while an error holding that detail lives.
  const auto* d = outer.As<DataFetchError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Dataset, "A");
  EXPECT_EQ(d->JobName, "B");
  EXPECT_EQ(d->Err.message(), "dataset not found on NAS");

  // The cancelled error is two causes down, below the rsync error.
  Error cancelled = NewDataFetchError("d", "j", Errorf("rsync: %w", CancelledError()));
  EXPECT_TRUE(cancelled.Is(ErrorKind::kCancelled));
  EXPECT_EQ(Error("plain").As<DataFetchError>(), nullptr);
}

}  // namespace
}  // namespace dm
