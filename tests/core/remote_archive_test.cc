// The archive batch over a real sshd, on an ML host with perl (one process
// locks and moves the batch) and on one without (its sessions' PATH lacks
// perl: an flock per dataset): each dataset's outcome and where it ends.
// Moved datasets stand whole in the archive (<stamp>, or <stamp>.1 when
// the name is taken), one whose lock a running fetch holds, one fetched
// since the listing and one whose move fails stay as they were; nothing
// outside the data directory changes and no process is left; both hosts
// give the same outcomes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/dataset_lock.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "sshd_fixture.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

void SetMtime(const std::string& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Seen {
  bool moved = false, locked = false, fetched = false;
  std::string folder;
  bool operator==(const Seen&) const = default;
};

TEST(RemoteArchiveTest, EachDatasetsOutcomeOverSshWithAndWithoutPerl) {
  TempDir tmp("dm_remote_archive");
  const std::string no_perl = PathWithout(tmp.Sub("bin-without-perl"), "perl");
  const std::string stamp = "20240131-235959";
  const Time listed_at = Time::FromUnix(1700000000);
  const std::vector<std::string> moving = {"plain", "blank and\nline break", "-rf", " lead",
                                           "it's"};
  std::vector<std::string> names = moving;
  names.insert(names.end(), {"taken", "busy", "fetched", "mounted", "gone"});
  std::map<std::string, std::map<std::string, Seen>> seen;
  for (const bool perl : {true, false}) {
    const std::string host = perl ? "with perl" : "without perl";
    SCOPED_TRACE(host);
    SshdOptions opts;
    if (!perl) opts.extra_config = {"SetEnv \"PATH=" + no_perl + "\""};
    auto sshd = SshdServer::Start(opts);
    if (!sshd.ok()) GTEST_SKIP() << "no sshd: " << sshd.error().message();
    auto ml = NewSSHClient("127.0.0.1", (*sshd)->user(), (*sshd)->ed25519_key(), (*sshd)->port(),
                           (*sshd)->known_hosts());
    ASSERT_TRUE(ml.ok()) << ml.error().message();
    // The host is the one it is meant to be.
    EXPECT_EQ((*ml)->Exec("command -v perl").ok(), perl);
    const std::string root = tmp.Sub(perl ? "with" : "without");
    const std::string data = root + "/ml", archive = data + "/.archive";

    // Each dataset with the lock file of an earlier fetch (2020).
    for (const std::string& n : names) {
      if (n == "gone" || n == "mounted") continue;
      WriteTree(data, {{n + "/f", "content of " + n}, {n + "/sub/g", std::string(300, 'g')}});
    }
    WriteTree(root, {{"elsewhere/keep", "outside the data directory"}});
    WriteTree(archive, {{stamp + "/taken/old", "an earlier archive"}});
    // A mount point cannot be renamed: its move fails.
    Tmpfs mount(data + "/mounted", "1m");
    if (mount.mounted()) WriteTree(data, {{"mounted/f", "on its own file system"}});
    fs::create_directories(data + "/.incoming");
    for (const std::string& n : names) {
      const std::string lock = data + "/.incoming/" + n + ":lock";
      WriteTree(data + "/.incoming", {{n + ":lock", ""}});
      SetMtime(lock, 1577836800);
    }
    // A fetch found it present after the listing.
    SetMtime(data + "/.incoming/fetched:lock", 1700000001);
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const std::string& n : names) before[n] = Snapshot(data + "/" + n);
    const auto elsewhere = Snapshot(root + "/elsewhere");
    const auto earlier = Snapshot(archive + "/" + stamp + "/taken");

    // A running fetch holds one lock, through the lock holder over SSH.
    LogCapture logs;
    Result<DatasetLock> busy =
        LockDataset(**ml, Context::Background(), data, "busy", logs.MakeLogger());
    ASSERT_TRUE(busy.ok()) << busy.error().message();

    const auto batches = ArchiveBatchCommands(data, archive, stamp, names, listed_at);
    ASSERT_EQ(batches.size(), 1u);
    CommandResult r = (*ml)->Exec(batches[0].command);
    EXPECT_TRUE(r.ok()) << r.status.error().message();
    const std::vector<ArchiveOutcome> out = ParseArchiveOutput(r.output, r.status, stamp, names);
    busy->Release();

    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      seen[host][n] = {out[i].moved, out[i].locked, out[i].fetched, out[i].folder};
      SCOPED_TRACE(n);
      if (n == "taken" || std::find(moving.begin(), moving.end(), n) != moving.end()) {
        const std::string folder = n == "taken" ? stamp + ".1" : stamp;
        EXPECT_TRUE(out[i].moved) << out[i].error;
        EXPECT_EQ(out[i].folder, folder);
        EXPECT_EQ(Snapshot(archive + "/" + folder + "/" + n), before[n]);
        EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/" + n)));
        continue;
      }
      EXPECT_FALSE(out[i].moved);
      EXPECT_EQ(out[i].locked, n == "busy");
      EXPECT_EQ(out[i].fetched, n == "fetched");
      if (n == "gone" || n == "mounted") {
        EXPECT_NE(out[i].error, "");
      }
      if (n == "mounted" && !mount.mounted()) continue;
      EXPECT_EQ(Snapshot(data + "/" + n), before[n]);
      EXPECT_FALSE(fs::exists(fs::symlink_status(archive + "/" + stamp + "/" + n)));
    }
    EXPECT_EQ(Snapshot(archive + "/" + stamp + "/taken"), earlier);
    EXPECT_EQ(Snapshot(root + "/elsewhere"), elsewhere);
    // No marker or staging folder of the batch is left, nor any process.
    for (const auto& e : fs::directory_iterator(data + "/.incoming")) {
      EXPECT_EQ(e.path().filename().string().find(".listed-"), std::string::npos) << e.path();
    }
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith(data).empty(); }));
    EXPECT_TRUE((*ml)->Close().ok());
  }
  EXPECT_EQ(seen["with perl"], seen["without perl"]);
}

}  // namespace
}  // namespace dm::testing
