/*
 * Two tables check the failure classifier and the retry policy, one row per input, each run
 * through a loop. The first feeds exit code, signal and text to ClassifyFailure and is mainly
 * about which rule wins when several could match. The second feeds class names and retry counts to
 * ShouldAutoRetry and RetryDelayForClass. Rows do not depend on each other.
 */
#include "queue/failure_class.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(ClassifyFailure, RulesApplyInOrder) {
  struct Case {
    int64_t exit_code;
    std::optional<int> signal;
    std::string text;
    std::string want;
  };
  // Most rows with text use exit code 0, so only the text can decide the class. Matching is by
  // substring, not by word: zoom, room, bloom and boom-7 contain "oom" and become infrastructure.
  // Signal 15 has no rule, so those rows fall through to the exit code: 0 gives unknown, 3 gives
  // code.
  const Case cases[] = {
      {0, 9, "dataset not found", "infrastructure"},  // signal 9 first
      {1, 9, "", "infrastructure"},
      {0, 15, "", "unknown"},
      {3, 15, "", "code"},
      {0, std::nullopt, "CUDA error: out of memory", "resource"},  // rule 2 before 3
      {0, std::nullopt, "RuntimeError: CUDA out of memory.", "resource"},
      {0, std::nullopt, "gpu oom on device 0", "resource"},
      {0, std::nullopt, "Out Of Memory: killed process", "infrastructure"},
      {0, std::nullopt, "zoom", "infrastructure"},
      {0, std::nullopt, "the room was full", "infrastructure"},
      {0, std::nullopt, "bloom filter", "infrastructure"},
      {0, std::nullopt, "fork: Cannot allocate memory", "infrastructure"},
      {0, std::nullopt, "sha256 hash mismatch", "data"},
      {0, std::nullopt, "CHECKSUM FAILED", "data"},
      {0, std::nullopt, "Dataset Not Found: imagenet", "data"},
      {0, std::nullopt, "dataset unreachable", "data"},
      {0, std::nullopt, "write: No space left on device", "resource"},
      {0, std::nullopt, "disk full", "resource"},
      {0, std::nullopt, "Disk quota exceeded", "resource"},
      {0, std::nullopt, "timeout after connection refused", "resource"},  // rule 6 before 7
      {0, std::nullopt, "context deadline exceeded", "resource"},
      {0, std::nullopt, "dial tcp: connection refused", "infrastructure"},
      {0, std::nullopt, "read: connection reset by peer", "infrastructure"},
      {0, std::nullopt, "No route to host", "infrastructure"},
      {0, std::nullopt, "network unreachable", "infrastructure"},
      {0, std::nullopt, "T\xc4\xb0MEOUT", "resource"},  // capital I with dot lowers to i
      {0, std::nullopt,
       "\xe2\x84\xaa"
       "illed: OOM",
       "infrastructure"},
      {2, std::nullopt, "segfault", "code"},
      {-1, std::nullopt, "", "code"},
      {0, std::nullopt, "", "unknown"},
      {0, std::nullopt, "worker w-1 lease expired", "unknown"},
      {0, std::nullopt, "worker boom-7 lease expired", "infrastructure"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFailure(c.exit_code, c.signal, c.text), c.want)
        << "exit " << c.exit_code << " text " << c.text;
  }
}

TEST(RetryPolicy, PerClass) {
  struct Case {
    std::string cls;
    int64_t retry_count;
    bool retry;
    int64_t delay;
  };
  // Limits are tested on both sides: infrastructure is retried at count 2 and refused at 3. Names
  // compare exactly, so "Infrastructure" gets no retry.
  const Case cases[] = {
      {"infrastructure", 0, true, 0},
      {"infrastructure", 2, true, 0},
      {"infrastructure", 3, false, 0},
      {"resource", 0, true, 30},
      {"resource", 1, false, 30},
      {"unknown", 0, true, 0},
      {"unknown", 1, false, 0},
      {"data", 0, false, 0},
      {"code", 0, false, 0},
      {"Infrastructure", 0, false, 0},
      {"", 0, false, 0},
      {"infrastructure", -1, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldAutoRetry(c.cls, c.retry_count), c.retry) << c.cls << " " << c.retry_count;
    EXPECT_EQ(RetryDelayForClass(c.cls, c.retry_count), c.delay) << c.cls;
    // The delay must not depend on the count: resource gives 30 at 0 and at 5, although no retry
    // is allowed at 5.
    EXPECT_EQ(RetryDelayForClass(c.cls, c.retry_count + 5), c.delay) << c.cls;
  }
}

}  // namespace
}  // namespace dm
