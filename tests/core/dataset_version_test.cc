// The version digest of a NAS tree against a real redis-server and the
// local shell: it is computed once per version, cached under the tree's
// stamp, and recomputed after any change anywhere in the tree, a rewrite
// in place of a deep file of the same size and a reset of its times
// included.
#include "core/dataset_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core_env.h"
#include "exec/ssh_client.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so no test sees another's Redis data, tree or log. A
// fatal failure in SetUp skips the test body, so the bodies may use the pointers below without
// checking them.
class DatasetVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = StartConnectedRedis();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The server is held apart from the client given to DatasetVersions, so a test can drop the
    // server and keep using versions_.
    server_ = std::move(r->server);
    versions_ = std::make_unique<DatasetVersions>(r->client);
    auto local = NewSSHClient("", "", "", 22, "");
    ASSERT_TRUE(local.ok());
    host_ = std::move(*local);
  }

  // A tree whose last change lies far enough back to be cached.
  std::string FreshTree(const std::string& name) {
    const std::string dir = tmp_.Sub(name);
    // Files lie at three depths, so a change can be made at the top, one level down or far below.
    // The link's target is 7 characters long.
    WriteTree(dir, {{"a/b/c/deep.bin", "0123456789"}, {"top.txt", "top"}, {"a/mid", "m"}});
    fs::create_symlink("top.txt", dir + "/link");
    // The 250 ms must stay above the 0.2 s settle time that Version passes; otherwise the tree
    // could still count as just changed and the second call would not be cached.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return dir;
  }

  // Runs CurrentVersion with a settle time short enough for a test. Tests that need a tree to
  // count as still changing call CurrentVersion themselves with a longer one.
  Result<DatasetVersion> Version(const std::string& name, const std::string& dir,
                                 bool checksums) {
    return CurrentVersion(ctx_, *host_, *versions_, name, dir, checksums, logs_.MakeLogger(),
                          /*settle_seconds=*/0.2);
  }

  TempDir tmp_{"dm_version"};
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<DatasetVersions> versions_;
  std::unique_ptr<Executor> host_;
  LogCapture logs_;
  Context ctx_ = Context::Background();
};

// Eight changes, each with and without checksums, make 16 runs. Each run asks three times: first
// computed, then cached, then after the change.
TEST_F(DatasetVersionTest, EveryChangeInTheTreeIsANewStampAndOnlyRealOnesANewDigest) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    // These two tell only whether the digest differs. Whether it is computed again is checked
    // apart from them: a changed mode gives a recomputation with an equal digest of either kind.
    bool files_digest_changes;     // without checksums
    bool contents_digest_changes;  // with checksums
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, false, false},
      {"a deep file rewritten in place, same size",
       [](const std::string& d) { std::ofstream(d + "/a/b/c/deep.bin") << "9876543210"; }, false,
       true},
      {"the same, its modification time then set back",
       [](const std::string& d) {
         // Opening truncates the same file, and ten bytes replace ten, so name and size stay. The
         // temporary stream closes at the end of the statement, so the bytes are written before
         // touch runs.
         std::ofstream(d + "/a/b/c/deep.bin") << "9876543210";
         // touch sets the modification time back, but the kernel moves the inode's change time to
         // now, so the file still differs from its earlier state.
         ASSERT_EQ(system(("touch -d 2001-01-01 '" + d + "/a/b/c/deep.bin'").c_str()), 0);
       },
       false, true},
      {"a deep file grows", [](const std::string& d) { std::ofstream(d + "/a/mid") << "mm"; },
       true, true},
      {"a deep file renamed",
       [](const std::string& d) { fs::rename(d + "/a/b/c/deep.bin", d + "/a/b/c/moved.bin"); },
       true, true},
      {"a link retargeted",
       [](const std::string& d) {
         // create_symlink fails on an existing path, so the old link goes first. The new target is
         // 5 characters against 7, so the link's own size changes too.
         fs::remove(d + "/link");
         fs::create_symlink("a/mid", d + "/link");
       },
       true, true},
      {"an empty directory added deep",
       [](const std::string& d) { fs::create_directory(d + "/a/b/new"); }, true, true},
      {"a mode changed only", [](const std::string& d) { chmod((d + "/top.txt").c_str(), 0600); },
       false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool checksums : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (checksums ? ", checksums" : ""));
      // The counter runs on over both loops, so the names are ds0 to ds15 and no run can hit an
      // entry cached by an earlier one.
      const std::string name = "ds" + std::to_string(n++);
      const std::string dir = FreshTree(name);
      auto first = Version(name, dir, checksums);
      ASSERT_TRUE(first.ok()) << first.error().message();
      EXPECT_FALSE(first->cached);
      // rfind with position 0 matches only at the start, so this checks the prefix that tells the
      // two kinds of digest apart.
      EXPECT_EQ(first->digest.rfind(checksums ? "contents:" : "files:", 0), 0u) << first->digest;
      auto again = Version(name, dir, checksums);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_TRUE(again->cached) << "an unchanged tree is read from the cache";
      EXPECT_EQ(again->digest, first->digest);

      c.change(dir);
      auto after = Version(name, dir, checksums);
      ASSERT_TRUE(after.ok()) << after.error().message();
      // The untouched case is known by its text, so this string must stay equal to the first name
      // in the table.
      const bool touched = std::string(c.name) != "nothing";
      EXPECT_EQ(after->cached, !touched) << "a changed tree is digested again";
      const bool differs = checksums ? c.contents_digest_changes : c.files_digest_changes;
      EXPECT_EQ(after->digest != first->digest, differs) << first->digest << " " << after->digest;
    }
  }
}

// Both halves reuse the name "ds" and one directory, so a cached entry is at hand each time and
// has to be refused.
TEST_F(DatasetVersionTest, ADigestOfTheOtherKindOrOfAFreshTreeIsNotTakenFromTheCache) {
  const std::string dir = FreshTree("ds");
  auto files = Version("ds", dir, false);
  ASSERT_TRUE(files.ok());
  auto contents = Version("ds", dir, true);
  ASSERT_TRUE(contents.ok());
  EXPECT_FALSE(contents->cached);
  EXPECT_NE(contents->digest, files->digest);

  // A tree still being written is digested every time.
  std::ofstream(dir + "/top.txt") << "new";
  // With 60 seconds to settle, the write just above is still recent for both calls. The second
  // must therefore compute again, and get the same digest since nothing changed between them.
  auto busy = CurrentVersion(ctx_, *host_, *versions_, "ds", dir, true, logs_.MakeLogger(), 60);
  ASSERT_TRUE(busy.ok());
  auto busy_again =
      CurrentVersion(ctx_, *host_, *versions_, "ds", dir, true, logs_.MakeLogger(), 60);
  ASSERT_TRUE(busy_again.ok());
  EXPECT_FALSE(busy_again->cached);
  EXPECT_EQ(busy_again->digest, busy->digest);
}

TEST_F(DatasetVersionTest, RedisDownCostsTheCacheOnlyAndAMissingTreeFails) {
  const std::string dir = FreshTree("ds");
  auto up = Version("ds", dir, false);
  ASSERT_TRUE(up.ok());
  // Only the server goes; versions_ keeps its client, so the next call meets a connection that
  // fails.
  server_.reset();
  auto down = Version("ds", dir, false);
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_FALSE(down->cached);
  // The digest has to be computed again here, so equality shows that it depends on the tree and
  // not on the cache.
  EXPECT_EQ(down->digest, up->digest);
  EXPECT_FALSE(logs_.With("could not read the dataset's version digest from Redis").empty());

  // Redis is still down, which alone is no error as shown above, so this failure comes from the
  // missing tree.
  EXPECT_FALSE(Version("gone", tmp_.Sub("gone"), false).ok());
}

}  // namespace
}  // namespace dm::testing
