// The daemon's cleanup loop on a short period against a scripted ML
// server: when cleanups start, what a slow cleanup does to the schedule,
// failures, and the end of the loop when the manager closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/data_manager.h"
#include "core/fake_executor.h"

namespace dm {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds are loose on purpose: the loop runs on a loaded machine in CI. A
// cleanup never starts before its tick (the lower bounds are exact), and
// should start within kLate after it.
constexpr milliseconds kLate(400);

class CleanupLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.MLDataDir = "/ml";
    config_.NASDataDir = "/nas";
    config_.MaxAgeHours = 24;
    config_.MaxSizeGB = 1;
    config_.CleanupInterval = 60;
  }

  // `listing(n)` answers the n-th listing (0-based) of the data directory,
  // i.e. the n-th cleanup.
  // Close waits at most `close_pause` for the loop to end.
  void Build(std::function<CommandResult(int)> listing, Duration close_pause = milliseconds(20)) {
    auto ml = std::make_unique<FakeExecutor>(true);
    ml->SetHandler([this, listing](const Context&, const std::string& cmd) -> CommandResult {
      if (cmd.rfind("find -H ", 0) != 0) return {"", OkStatus()};
      int n;
      {
        std::lock_guard<std::mutex> lock(mu_);
        n = static_cast<int>(starts_.size());
        starts_.push_back(Steady::now());
      }
      CommandResult r = listing(n);
      std::lock_guard<std::mutex> lock(mu_);
      ends_.push_back(Steady::now());
      return r;
    });
    DataManagerParts parts;
    parts.ml = std::move(ml);
    parts.nas = std::make_unique<FakeExecutor>(false);
    parts.logger =
        Logger::NewLogger(static_cast<int>(LogLevel::kDebug), true, [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          records_.push_back(json::parse(line));
        });
    parts.close_pause = close_pause;
    manager_ = NewDataManagerFromParts(config_, std::move(parts));
  }

  // Waits (at most 20 s) until `n` cleanups have ended.
  bool WaitForCleanups(size_t n) {
    const auto deadline = Steady::now() + std::chrono::seconds(20);
    while (Steady::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (ends_.size() >= n) return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // Milliseconds from `t0` to each cleanup's start (or end).
  std::vector<long> Since(Steady::time_point t0, bool ends = false) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<long> out;
    for (auto t : ends ? ends_ : starts_) {
      out.push_back(std::chrono::duration_cast<milliseconds>(t - t0).count());
    }
    return out;
  }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const json& r : records_) out.push_back(r.value("msg", ""));
    return out;
  }

  std::vector<json> With(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<json> out;
    for (const json& r : records_) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  DataConfig config_;
  std::unique_ptr<DataManager> manager_;
  std::mutex mu_;
  std::vector<Steady::time_point> starts_;
  std::vector<Steady::time_point> ends_;
  std::vector<json> records_;
};

TEST_F(CleanupLoopTest, CleanupsStartOnePeriodApartAndAFailureWaitsForTheNextTick) {
  const milliseconds period(300);
  Build([](int n) -> CommandResult {
    if (n == 1) return {"", Error("exit status 2")};
    return {"", OkStatus()};
  });
  const auto t0 = Steady::now();
  manager_->StartCleanupLoop(period);
  ASSERT_TRUE(WaitForCleanups(3));
  manager_->Close();

  std::vector<long> starts = Since(t0);
  ASSERT_GE(starts.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const long due = static_cast<long>(k + 1) * period.count();
    EXPECT_GE(starts[k], due) << "cleanup " << k << " came before its tick";
    EXPECT_LT(starts[k], due + kLate.count()) << "cleanup " << k;
  }

  std::vector<json> errors = With("cleanup error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(errors[0]["error"], "exit status 2");
  EXPECT_EQ(errors[0]["job_name"], "data_manager");
  EXPECT_EQ(errors[0]["task_id"], "");
  std::vector<json> stopping = With("cleanup loop stopping");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0]["job_name"], "data_manager");
  EXPECT_EQ(stopping[0]["task_id"], "");
}

TEST_F(CleanupLoopTest, CleanupIntervalSecondsTakesThePlaceOfTheMinutesLive) {
  // On the hour's period no cleanup comes; cleanup_interval_seconds applied
  // live restarts the schedule on its period, which then keeps to it.
  Build([](int) -> CommandResult { return {"", OkStatus()}; });
  manager_->StartCleanupLoop();
  DataConfig next = config_;
  next.CleanupIntervalSeconds = 1;
  const auto t0 = Steady::now();
  manager_->ApplyLiveConfig(next);
  ASSERT_TRUE(WaitForCleanups(2));
  manager_->Close();

  std::vector<long> starts = Since(t0);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GE(starts[0], 1000);
  EXPECT_LT(starts[0], 1000 + kLate.count());
  EXPECT_GE(starts[1], 2000);
  EXPECT_LT(starts[1], 2000 + kLate.count());
  std::vector<json> restarted = With("cleanup schedule restarted");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0]["interval"], 1000000000);  // nanoseconds
}

TEST_F(CleanupLoopTest, ACleanupLongerThanTwoPeriodsIsFollowedByExactlyOneAtOnce) {
  // The first cleanup starts at 1P and ends at 3.2P; the tick of 2P waited
  // for it, the tick of 3P was dropped. So the second starts at once, and
  // the third and fourth keep to the first schedule: 4P and 5P.
  const milliseconds period(500);
  Build([period](int n) -> CommandResult {
    if (n == 0) std::this_thread::sleep_for(period * 11 / 5);
    return {"", OkStatus()};
  });
  const auto t0 = Steady::now();
  manager_->StartCleanupLoop(period);
  ASSERT_TRUE(WaitForCleanups(4));
  manager_->Close();

  std::vector<long> starts = Since(t0);
  std::vector<long> ends = Since(t0, true);
  ASSERT_GE(starts.size(), 4u);
  const long p = period.count();
  EXPECT_GE(starts[0], p);
  EXPECT_LT(starts[1] - ends[0], 250) << "the pending tick is taken at once";
  EXPECT_GE(starts[2], 4 * p) << "only one tick may wait for a slow cleanup";
  EXPECT_LT(starts[2], 4 * p + kLate.count());
  EXPECT_GE(starts[3], 5 * p);
  EXPECT_LT(starts[3], 5 * p + kLate.count());
}

TEST_F(CleanupLoopTest, ClosingEndsTheLoop) {
  // Idle on the configured period, however long: no cleanup runs, and the
  // loop says it stops. Close waits until it has (not the whole minute it
  // may wait), and with no loop at all it does not wait.
  for (int64_t minutes :
       {int64_t{1}, int64_t{60}, int64_t{200'000'000}, std::numeric_limits<int64_t>::max()}) {
    records_.clear();
    config_.CleanupInterval = minutes;
    Build([](int) -> CommandResult { return {"", OkStatus()}; }, std::chrono::minutes(1));
    manager_->StartCleanupLoop();
    std::this_thread::sleep_for(milliseconds(150));
    const auto before_close = Steady::now();
    manager_->Close();
    EXPECT_THAT(Messages(), ::testing::ElementsAre("cleanup loop stopping")) << minutes;
    EXPECT_FALSE(manager_->CleanupLoopRunning()) << minutes;
    manager_.reset();
    EXPECT_LT(Steady::now() - before_close, std::chrono::seconds(5)) << minutes;
  }
  Build([](int) -> CommandResult { return {"", OkStatus()}; }, std::chrono::minutes(1));
  const auto before_close = Steady::now();
  manager_->Close();
  EXPECT_LT(Steady::now() - before_close, std::chrono::seconds(5));

  // Busy: a cleanup running when the manager closes goes on to its end,
  // and the loop stops after it without starting another.
  records_.clear();
  starts_.clear();
  ends_.clear();
  Build([](int) -> CommandResult {
    std::this_thread::sleep_for(milliseconds(600));
    return {"", OkStatus()};
  });
  manager_->StartCleanupLoop(milliseconds(100));
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (Since(Steady::now()).empty() && Steady::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  manager_->Close();
  manager_.reset();
  EXPECT_EQ(Since(Steady::now()).size(), 1u);
  std::vector<std::string> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "running data cleanup");
  EXPECT_EQ(messages.back(), "cleanup loop stopping");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "running data cleanup"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "cleanup complete"), 1);
}

}  // namespace
}  // namespace dm
