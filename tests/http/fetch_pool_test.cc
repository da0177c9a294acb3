// FetchPool with a fetch that waits at a gate: the queue bound (all or
// nothing), one fetch per name at a time, and Stop, which drops what waits
// and ends what runs.
#include "app/http/fetch_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace dm {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The fetches the pool started, held until released (or until their
// context ends).
class Fetches {
 public:
  FetchPool::FetchFn Fn() {
    return [this](const Context& ctx, const std::string& job, const std::string& dataset,
                  const std::string&) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        started_.push_back(job + "/" + dataset);
        cv_.notify_all();
      }
      std::unique_lock<std::mutex> lock(mu_);
      while (!released_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
      if (!released_) cancelled_.push_back(dataset);
      return OkStatus();
    };
  }
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(60), [&] { return started_.size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  std::vector<std::string> cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::vector<std::string> cancelled_;
  bool released_ = false;
};

TEST(FetchPoolTest, BoundedQueueAndOneFetchPerName) {
  Fetches fetches;
  FetchPool pool(Context::Background(), 1, 2, fetches.Fn());

  // The worker takes "a"; "b" and "c" fill the two places.
  FetchPool::Submission s = pool.Submit("j1", {"a"});
  EXPECT_EQ(s.outcome, FetchPool::Outcome::kAccepted);
  EXPECT_THAT(s.accepted, ElementsAre("a"));
  ASSERT_TRUE(fetches.WaitStarted(1));
  s = pool.Submit("j1", {"b", "c", "b"});
  EXPECT_EQ(s.outcome, FetchPool::Outcome::kAccepted);
  EXPECT_THAT(s.accepted, ElementsAre("b", "c"));

  struct Case {
    std::vector<std::string> names;
    FetchPool::Outcome outcome;
    std::vector<std::string> accepted;
    std::vector<std::string> in_progress;
  };
  const std::vector<Case> cases = {
      // Running or waiting: nothing new, no room needed.
      {{"a", "b", "c"}, FetchPool::Outcome::kAccepted, {}, {"a", "b", "c"}},
      // One new name with no room: refused whole, the known names too.
      {{"a", "d"}, FetchPool::Outcome::kFull, {}, {}},
      {{"d"}, FetchPool::Outcome::kFull, {}, {}},
  };
  for (const Case& c : cases) {
    FetchPool::Submission got = pool.Submit("j2", c.names);
    EXPECT_EQ(got.outcome, c.outcome) << ::testing::PrintToString(c.names);
    EXPECT_EQ(got.accepted, c.accepted) << ::testing::PrintToString(c.names);
    EXPECT_EQ(got.in_progress, c.in_progress) << ::testing::PrintToString(c.names);
  }

  fetches.Release();
  ASSERT_TRUE(fetches.WaitStarted(3));
  pool.Stop();
  EXPECT_THAT(fetches.started(), ElementsAre("j1/a", "j1/b", "j1/c"));
  EXPECT_THAT(fetches.cancelled(), IsEmpty());
}

TEST(FetchPoolTest, StopDropsWaitingAndCancelsRunning) {
  Fetches fetches;
  FetchPool pool(Context::Background(), 2, 8, fetches.Fn());
  ASSERT_EQ(pool.Submit("j", {"r1", "r2", "w1", "w2"}).outcome, FetchPool::Outcome::kAccepted);
  ASSERT_TRUE(fetches.WaitStarted(2));
  pool.Stop();  // returns only when the running fetches have returned
  EXPECT_THAT(fetches.started(), UnorderedElementsAre("j/r1", "j/r2"));
  EXPECT_THAT(fetches.cancelled(), UnorderedElementsAre("r1", "r2"));
  EXPECT_EQ(pool.Submit("j", {"x"}).outcome, FetchPool::Outcome::kStopped);
  pool.Stop();
}

}  // namespace
}  // namespace dm
