// The per-dataset lock on a real file system, through the local shell and
// over a real sshd (as root, whose sessions get no signals, and as the test
// user): one owner at a time, a bounded and logged wait, release on
// destruction and when the holder's connection goes, and no lock taken
// through a redirected .incoming or lock file.
#include "core/dataset_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/commands.h"
#include "core_env.h"
#include "exec/local_executor.h"
#include "exec/ssh_client.h"
#include "sshd_fixture.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class Side { kLocal, kSshRoot, kSshUser };

std::string SideName(const ::testing::TestParamInfo<Side>& info) {
  switch (info.param) {
    case Side::kLocal:
      return "Local";
    case Side::kSshRoot:
      return "SshRoot";
    case Side::kSshUser:
      return "SshUser";
  }
  return "";
}

class DatasetLockTest : public ::testing::TestWithParam<Side> {
 protected:
  void SetUp() override {
    ml_ = tmp_.Sub("ml");
    fs::create_directories(ml_);
    if (GetParam() == Side::kLocal) return;
    SshdOptions opts;
    if (GetParam() == Side::kSshUser) {
      if (std::string why = TestUserUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
      opts.user = TestUserName();
      fs::permissions(tmp_.path(), fs::perms::all);
      fs::permissions(ml_, fs::perms::all);
    }
    auto server = SshdServer::Start(opts);
    if (!server.ok()) GTEST_SKIP() << "no sshd: " << server.error().message();
    sshd_ = std::move(*server);
  }

  // A fresh executor: its own process or connection, like another fetch.
  std::unique_ptr<Executor> Open() {
    if (GetParam() == Side::kLocal) return std::make_unique<LocalExecutor>();
    auto c = NewSSHClient("127.0.0.1", sshd_->user(), sshd_->ed25519_key(), sshd_->port(),
                          sshd_->known_hosts());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Tries until the lock is free, for events whose timing the kernel or a
  // server decides (a holder ending after its connection closed).
  bool EventuallyFree(Executor& ex, const std::string& name) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto l = TryLockDataset(ex, Context::Background(), ml_, name);
      if (l.ok() && l->has_value()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir tmp_{"dm_lock"};
  std::string ml_;
  std::unique_ptr<SshdServer> sshd_;
};

TEST_P(DatasetLockTest, OneOwnerUntilReleasedAndOthersUnaffected) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  const std::string name = "it's a set";

  auto first = TryLockDataset(*a, Context::Background(), ml_, name);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::is_regular_file(DatasetLockPath(ml_, name)));
  EXPECT_TRUE((*first)->Check().ok());

  // Held: another connection and the same one are both refused at once.
  for (Executor* ex : {b.get(), a.get()}) {
    auto again = TryLockDataset(*ex, Context::Background(), ml_, name);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(again->has_value());
  }
  // Another dataset's lock is its own.
  auto other = TryLockDataset(*b, Context::Background(), ml_, "other");
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_TRUE(other->has_value());

  // Release returns once the lock is free.
  (*first)->Release();
  EXPECT_FALSE((*first)->held());
  auto after = TryLockDataset(*b, Context::Background(), ml_, name);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(after->has_value());
  {
    DatasetLock moved = std::move(**after);  // destruction releases
    EXPECT_TRUE(moved.held());
  }
  auto last = TryLockDataset(*a, Context::Background(), ml_, name);
  ASSERT_TRUE(last.ok() && last->has_value());
}

TEST_P(DatasetLockTest, WaitIsLoggedBoundedByTheDeadlineAndEndsWithTheRelease) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  LogCapture logs;
  Logger log = logs.MakeLogger();

  auto held = TryLockDataset(*a, Context::Background(), ml_, "ds");
  ASSERT_TRUE(held.ok() && held->has_value());

  // Runs out: the deadline ends the wait.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    auto start = std::chrono::steady_clock::now();
    auto got = LockDataset(*b, ctx, ml_, "ds", log);
    cancel();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrorKind::kDeadlineExceeded)) << got.error().message();
    EXPECT_THAT(got.error().message(), HasSubstr("lock of dataset ds"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // Whether the holder got as far as saying it waits before the deadline
    // is the server's timing (a slow login shell); the wait below shows it.
    EXPECT_LE(logs.With("waiting for dataset lock").size(), 1u);
  }
  // Released while waiting: the waiter gets it.
  logs.Clear();
  std::thread releaser([&] {
    while (logs.With("waiting for dataset lock").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (*held)->Release();
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto got = LockDataset(*b, ctx, ml_, "ds", log);
  releaser.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->held());
  ASSERT_EQ(logs.With("waiting for dataset lock").size(), 1u);
  EXPECT_EQ(logs.With("waiting for dataset lock")[0].value("dataset", ""), "ds");
  cancel();
}

TEST_P(DatasetLockTest, HolderGoesWithItsConnection) {
  if (GetParam() == Side::kLocal) GTEST_SKIP() << "a process's death: the fetch fault suite";
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  auto held = TryLockDataset(*a, Context::Background(), ml_, "ds");
  ASSERT_TRUE(held.ok() && held->has_value());
  // Closing the connection ends the holder's input on the server.
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(EventuallyFree(*b, "ds"));
  EXPECT_FALSE((*held)->Check().ok());
  (*held)->Release();
}

TEST_P(DatasetLockTest, RedirectedIncomingOrLockFileIsRefusedAndNothingWritten) {
  auto a = Open();
  ASSERT_TRUE(a);
  const std::string elsewhere = tmp_.Sub("elsewhere");
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string message;
  };
  const std::string inc = IncomingDir(ml_);
  const std::vector<Case> cases = {
      {"incoming symlink", [&] { fs::create_directory_symlink(elsewhere, inc); },
       "refusing to use " + inc + ": not a directory"},
      {"incoming file",
       [&] {
         WriteTree(ml_, {{".incoming", "x"}});
       },
       "refusing to use " + inc + ": not a directory"},
      {"lock symlink",
       [&] {
         fs::create_directories(inc);
         fs::create_symlink(elsewhere + "/victim", DatasetLockPath(ml_, "ds"));
       },
       "refusing to use " + DatasetLockPath(ml_, "ds") + ": a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(inc);
    c.plant();
    auto got = TryLockDataset(*a, Context::Background(), ml_, "ds");
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.message));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, DatasetLockTest,
                         ::testing::Values(Side::kLocal, Side::kSshRoot, Side::kSshUser), SideName);

}  // namespace
}  // namespace dm::testing
