// The DataManager over real OpenSSH servers: an "ML server" and a "NAS",
// each an sshd of its own on 127.0.0.1 with its own keys. The ML server's
// sessions carry RSYNC_RSH naming the NAS port, key and known_hosts, so its
// rsync pull reaches the NAS as nas_user with credentials of its own, as a
// real ML server would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/shell_quote.h"
#include "core/data_manager.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"
#include "sshd_fixture.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Both servers run on this machine, so the tests can build and inspect the "remote" trees directly
// with std::filesystem and compare them with what went through SSH. Tests adjust config_, ml_ or
// ml_server_ first and only then build a manager, since a manager takes its settings when it is
// created.
class RemoteManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so the tests may use
    // both server pointers without a null check.
    if (Status st = StartNasAndMl(nas_server_, ml_server_); !st.ok()) {
      GTEST_SKIP() << "no sshd: " << st.error().message();
    }

    nas_ = tmp_.Sub("nas");
    ml_ = tmp_.Sub("ml");
    fs::create_directories(nas_);
    config_.MLHost = config_.NASHost = "127.0.0.1";
    config_.MLUser = ml_server_->user();
    config_.NASUser = nas_server_->user();
    config_.MLSSHKey = ml_server_->ed25519_key();
    config_.NASSSHKey = nas_server_->ed25519_key();
    config_.MLPort = ml_server_->port();
    config_.NASPort = nas_server_->port();
    // config_ holds copies of these paths, ports and keys. A test that later changes ml_ or
    // replaces a server has to update the matching fields too.
    config_.MLDataDir = ml_;
    config_.NASDataDir = nas_;
    config_.MaxAgeHours = 24;
    config_.MaxSizeGB = 100;
  }

  // Assembles a manager from ready-made parts instead of letting NewDataManager connect, which
  // lets the tests supply the log capture and short waits. ASSERT macros need a function returning
  // void, so failures here are recorded with EXPECT and reported as nullptr; callers must check
  // for that before using the result.
  std::unique_ptr<DataManager> Make(bool with_redis) {
    DataManagerParts parts;
    auto ml = NewSSHClient("127.0.0.1", ml_server_->user(), ml_server_->ed25519_key(),
                           ml_server_->port(), ml_server_->known_hosts());
    auto nas = NewSSHClient("127.0.0.1", nas_server_->user(), nas_server_->ed25519_key(),
                            nas_server_->port(), nas_server_->known_hosts());
    EXPECT_TRUE(ml.ok()) << ml.error().message();
    EXPECT_TRUE(nas.ok()) << nas.error().message();
    if (!ml.ok() || !nas.ok()) return nullptr;
    parts.ml = std::move(*ml);
    parts.nas = std::move(*nas);
    // Uses ml_ as it is at this moment, so a test with another data directory must set it before
    // calling Make.
    EXPECT_TRUE(parts.ml->Exec("mkdir -p " + shellQuote(ml_)).ok());
    if (with_redis) {
      auto server = RedisServer::Start();
      EXPECT_TRUE(server.ok()) << server.error().message();
      if (!server.ok()) return nullptr;
      // The fixture owns the Redis server, so it outlives the manager, which is a local variable
      // of the test body.
      redis_ = std::move(*server);
      QueueConfig qc;
      qc.RedisAddr = redis_->addr();
      auto queue = NewTaskQueue(qc);
      EXPECT_TRUE(queue.ok()) << queue.error().message();
      if (!queue.ok()) return nullptr;
      parts.queue = std::move(*queue);
    }
    parts.logger = logs_.MakeLogger();
    parts.retry = FastRetry();
    parts.close_pause = std::chrono::milliseconds(1);
    return NewDataManagerFromParts(config_, std::move(parts));
  }

  // Members are destroyed in reverse order, so the temporary directory goes last, after the
  // servers and Redis.
  TempDir tmp_;
  std::unique_ptr<SshdServer> nas_server_, ml_server_;
  std::unique_ptr<RedisServer> redis_;
  std::string nas_, ml_;
  DataConfig config_;
  LogCapture logs_;
};

TEST_F(RemoteManagerTest, RsyncPullOfHostileNamesListSizeAndArchive) {
  // Each name but the first would go wrong if pasted unquoted into a shell command: a space splits
  // it, a quote opens a string, a semicolon ends the command, the substitutions run, and -rf reads
  // as options. The last one defeats bare single quotes as well: 'x'; touch CANARY; echo '' is
  // three commands.
  const std::vector<std::string> names = {
      "plain",           "my data",        "it's", "a;b",
      "$(touch CANARY)", "`touch CANARY`", "-rf",  "x'; touch CANARY; echo '"};
  for (const std::string& n : names) {
    // The name is part of the content, so a fetch that delivered another dataset's tree would fail
    // the snapshot comparison.
    WriteTree(nas_ + "/" + n, {{"f", "content of " + n}, {"sub/deeper/g", std::string(500, 'g')}});
  }
  auto m = Make(true);
  ASSERT_NE(m, nullptr);
  RedisClient& redis = *m->task_queue()->GetRedisClient();
  for (const std::string& n : names) {
    Status st = m->FetchDataset("remote-job", n);
    ASSERT_TRUE(st.ok()) << n << ": " << st.error().message();
    EXPECT_EQ(Snapshot(ml_ + "/" + n), Snapshot(nas_ + "/" + n)) << n;
    EXPECT_EQ(TransferRecord(redis, n)["status"], "completed") << n;
  }
  auto done = logs_.With("transfer complete");
  EXPECT_EQ(done.size(), names.size());

  // Entries without a record are sized on the ML server in one batch.
  ASSERT_TRUE(m->dataset_store()->DeleteDatasetInfo(m->context(), "my data").ok());
  ASSERT_TRUE(m->dataset_store()->DeleteDatasetInfo(m->context(), "it's").ok());
  WriteTree(ml_ + "/unrecorded", {{"x", std::string(4321, 'x')}});
  auto list = m->ListDatasetsOnML();
  ASSERT_TRUE(list.ok()) << list.error().message();
  // The eight fetched names plus "unrecorded" make nine; dropping a record must not drop the
  // dataset from the list.
  ASSERT_EQ(list->size(), names.size() + 1);
  for (const DatasetInfo& e : *list) {
    // These three have no record, so their size is measured from the ML copy and their last access
    // stays zero. The others must show a size equal to the NAS tree's and a real access time.
    if (e.name == "my data" || e.name == "it's" || e.name == "unrecorded") {
      EXPECT_EQ(e.size_bytes, DuBytes(ml_ + "/" + e.name)) << e.name;
      EXPECT_TRUE(IsZeroTime(e.last_access)) << e.name;
    } else {
      EXPECT_EQ(e.size_bytes, DuBytes(nas_ + "/" + e.name)) << e.name;
      EXPECT_FALSE(IsZeroTime(e.last_access)) << e.name;
    }
  }

  EXPECT_TRUE(m->ValidateDatasetWithCleanup("my data").ok());
  EXPECT_GT(m->GetAvailableDiskSpace(), 0);
  for (const std::string& n : names) {
    auto dst = m->ArchiveDatasetOnML(n);
    ASSERT_TRUE(dst.ok()) << n << ": " << dst.error().message();
    EXPECT_EQ(Snapshot(*dst), Snapshot(nas_ + "/" + n)) << n;
  }
  m->Close();
  const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "/root";
  // An injected touch would leave its file in the working directory of whichever shell ran it, so
  // the likely ones are checked: the data directories, their parent, the home where an SSH session
  // starts, and the root. Checking last covers fetching, listing, validating and archiving
  // together.
  for (const std::string& dir : {nas_, ml_, tmp_.path(), home, std::string("/")}) {
    EXPECT_FALSE(fs::exists(dir + "/CANARY")) << dir;
  }
}

// The rsync pull fails midway on a full ML file system: nothing appears at
// the ML path; the next fetch resumes into the same staging directory.
TEST_F(RemoteManagerTest, PartialRsyncNeverCountsAsTheDataset) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string mnt = tmp_.Sub("mlfs");
  fs::create_directories(mnt);
  // Inodes run out here, not bytes: 80 files of 200 bytes are only 16,000 bytes, far below 4 MB,
  // but they need more than the 40 inodes allowed.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m,nr_inodes=40") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  }
  // Unmounts even when an ASSERT leaves the test early. It is declared before the manager and so
  // runs after the manager is gone, yet before the fixture removes the temporary directory;
  // MNT_DETACH works even if something still has the mount open.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ml_ = mnt + "/data";
  config_.MLDataDir = ml_;
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 80; ++i) tree["p/f" + std::to_string(i)] = std::string(200, 'a' + i % 26);
  WriteTree(nas_ + "/big set", tree);
  auto m = Make(true);
  ASSERT_NE(m, nullptr);
  Status st = m->FetchDataset("j", "big set");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(ml_ + "/big set"));
  EXPECT_TRUE(fs::exists(ml_ + "/.incoming/big set"));
  EXPECT_EQ(TransferRecord(*m->task_queue()->GetRedisClient(), "big set")["status"], "failed");
  // A remount raises the inode limit but keeps the files, so the partial staging directory is
  // still there for the second fetch.
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=4m,nr_inodes=1000"), 0);
  st = m->FetchDataset("j", "big set");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Snapshot(ml_ + "/big set"), Snapshot(nas_ + "/big set"));
  EXPECT_FALSE(fs::exists(ml_ + "/.incoming/big set"));
  m->Close();
}

// The pull reaches the NAS on nas_port although the ML server's own client
// configuration (its RSYNC_RSH: key and known_hosts) names no port, and
// both connections check host keys against known_hosts_file.
TEST_F(RemoteManagerTest, PullUsesNasPortAndBothSidesUseKnownHostsFile) {
  SshdOptions ml_opts;
  // The quotes keep the whole assignment one argument for sshd, as the command contains spaces.
  // With no port in it, the pull can only succeed if the manager supplies the NAS port itself.
  ml_opts.extra_config = {"SetEnv \"RSYNC_RSH=" + nas_server_->ssh_command_without_port() + "\""};
  auto ml = SshdServer::Start(ml_opts);
  ASSERT_TRUE(ml.ok()) << ml.error().message();
  // This replaces the server started in SetUp, so the port and key copied into config_ then are
  // stale and are set again below.
  ml_server_ = std::move(*ml);
  config_.MLPort = ml_server_->port();
  config_.MLSSHKey = ml_server_->ed25519_key();
  config_.RedisAddr = "";
  // The space in the file name tests that the path is passed on intact, and quoted in the error
  // message further down.
  config_.KnownHostsFile = tmp_.Sub("hosts known");
  {
    std::ofstream kh(config_.KnownHostsFile);
    // One file serves both connections, so it needs the host keys of both servers.
    for (auto* s : {ml_server_.get(), nas_server_.get()}) {
      std::ifstream in(s->known_hosts());
      kh << in.rdbuf();
    }
  }
  WriteTree(nas_ + "/set", {{"a", "alpha"}, {"sub/b", std::string(3000, 'b')}});
  auto m = NewDataManager(config_, "");
  ASSERT_TRUE(m.ok()) << m.error().message();
  Status st = (*m)->FetchDataset("job", "set");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Snapshot(ml_ + "/set"), Snapshot(nas_ + "/set"));
  (*m)->Close();

  // A missing file: the error says how to add the host's key.
  const std::string missing = tmp_.Sub("no known hosts");
  config_.KnownHostsFile = missing;
  auto bad = NewDataManager(config_, "");
  ASSERT_FALSE(bad.ok());
  // Neither host could be verified now, so the prefix also shows that the ML server is connected
  // first. The suggested command must quote the path, or its spaces would break it when pasted
  // into a shell.
  EXPECT_THAT(bad.error().message(),
              ::testing::AllOf(::testing::StartsWith("ML server connection failed: "),
                               HasSubstr("ssh-keyscan -p " + std::to_string(ml_server_->port()) +
                                         " '127.0.0.1' >> " + shellQuote(missing))));
}

// NewDataManager itself over SSH: host keys come from the user's own
// known_hosts, so the test gives the process a home of its own.
TEST_F(RemoteManagerTest, NewDataManagerConnectsBothSidesAndCreatesTheDataDirectory) {
  TempDir home("dm_home");
  fs::create_directories(home.Sub(".ssh"));
  {
    std::ofstream kh(home.Sub(".ssh/known_hosts"));
    for (auto* s : {ml_server_.get(), nas_server_.get()}) {
      std::ifstream in(s->known_hosts());
      kh << in.rdbuf();
    }
  }
  const char* old_home = getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned; old_home itself is only
  // compared with null afterwards.
  const std::string saved = old_home != nullptr ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  // Neither this directory nor its parent exists yet, and the name holds a quote and spaces, so
  // creating it needs both parent creation and correct quoting.
  config_.MLDataDir = tmp_.Sub("it's a dir/data");
  config_.RedisAddr = "";

  auto m = NewDataManager(config_, "key");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(fs::is_directory(config_.MLDataDir));
  // A loopback address must still go through SSH and not be treated as local.
  EXPECT_FALSE((*m)->ml_server().IsLocal());
  EXPECT_FALSE((*m)->nas_server().IsLocal());
  EXPECT_EQ((*m)->task_queue(), nullptr);
  (*m)->Close();

  // A NAS that cannot be reached closes the ML connection again.
  config_.NASSSHKey = tmp_.Sub("no such key");
  auto bad = NewDataManager(config_, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("NAS connection failed: "));
  // With the NAS key valid again, the next failure can only come from the ML side, this time
  // through a key that the server does not accept.
  config_.NASSSHKey = nas_server_->ed25519_key();
  config_.MLSSHKey = nas_server_->unauthorized_key();
  bad = NewDataManager(config_, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("ML server connection failed: "));

  // An unset HOME is restored as unset, not as an empty string, since later tests in this process
  // read it.
  if (old_home != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace dm::testing
