/*
 * Checks the error chain through Wrap, WithDetail and Errorf, then the success and failure states
 * of Result and Status. The chain tests show which format verbs keep the inner error reachable.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/printf.h"
#include "common/result.h"

namespace dm {
namespace {

struct JobDetail : ErrorDetail {
  std::string job;
};

TEST(ErrorTest, WrapKeepsInnerKindAndDetail) {
  Error nil("redis: nil", ErrorKind::kRedisNil);
  auto detail = std::make_shared<JobDetail>();
  detail->job = "j1";
  // Three levels result: outer, then mid with the detail, then nil with the kind. Is has to go
  // down two causes and As one.
  Error mid = Error::Wrap("get dataset", nil).WithDetail(detail);
  Error outer = Errorf("lookup %s failed: %w", "ds", mid);

  EXPECT_EQ(outer.message(), "lookup ds failed: get dataset: redis: nil");
  EXPECT_TRUE(outer.Is(ErrorKind::kRedisNil));
  EXPECT_FALSE(outer.Is(ErrorKind::kCancelled));
  ASSERT_NE(outer.As<JobDetail>(), nullptr);
  EXPECT_EQ(outer.As<JobDetail>()->job, "j1");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "get dataset: redis: nil");
}

TEST(ErrorTest, ErrorfWithoutWrapHasNoCause) {
  Error inner = CancelledError();
  // With %v the inner error gives only its text, so the cancelled kind is lost; %w is what
  // attaches a cause.
  Error e = Errorf("failed: %v", inner);
  EXPECT_EQ(e.message(), "failed: context canceled");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(e.Is(ErrorKind::kCancelled));
}

TEST(ResultTest, ValueAndError) {
  Result<int> ok = 3;
  Result<int> bad = Error("nope");
  // A default Status means success.
  Status none;
  Status fail = Error("x");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(fail.error().message(), "x");
}

}  // namespace
}  // namespace dm
