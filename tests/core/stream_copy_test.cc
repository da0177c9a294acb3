// A dataset copied by several streams at once, locally (cp) and as an rsync
// pull over two real sshds: every file lands once and the copy equals the
// single stream's, whatever the names and file kinds; and a fault table
// (one stream killed, on the ML server or the NAS, a cancel, a file
// system that runs out midway) after
// which nothing stands at the dataset path, nothing outside the ML data
// directory changed, no process of the copy is left, and a rerun
// completes byte-identical.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/shell_quote.h"
#include "core/data_manager.h"
#include "core/transfer_shards.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "sshd_fixture.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

// Past the size below which one stream copies: a sparse file, cheap to
// copy either way.
constexpr int64_t kSparseBytes = kMinStreamedBytes + (int64_t{16} << 20);

// Names and kinds a shard list must carry whole.
void WriteHostileTree(const std::string& root, int small_files) {
  std::map<std::string, std::string> files = {
      {"with blank/a file", "blank"}, {"it's \"quoted\"", "quotes"}, {"line\nbreak", "newline"},
      {"-leading dash", "dash"},      {"--", "two dashes"},          {"deep/er/still/leaf", "deep"},
      {"hard/one", "linked content"},
  };
  for (int i = 0; i < small_files; ++i) {
    files["many/d" + std::to_string(i % 7) + "/f" + std::to_string(i)] =
        std::string(static_cast<size_t>(100 + i), static_cast<char>('a' + i % 26));
  }
  WriteTree(root, files);
  fs::create_directories(root + "/empty dir/inner empty");
  fs::create_hard_link(root + "/hard/one", root + "/hard/two");
  fs::create_symlink("a file", root + "/with blank/link to file");
  fs::create_symlink("../deep", root + "/hard/link to dir");
  fs::create_symlink("nowhere", root + "/dangling");
  std::ofstream(root + "/sparse").close();
  fs::resize_file(root + "/sparse", static_cast<uintmax_t>(kSparseBytes));
  {
    std::fstream f(root + "/sparse", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kSparseBytes / 2);
    f << "middle";
  }
}

enum class Side { kLocal, kSsh };
void PrintTo(Side s, std::ostream* os) { *os << (s == Side::kLocal ? "local" : "ssh"); }

class StreamCopyTest : public ::testing::TestWithParam<Side> {
 public:
  void SetUp() override {
    nas_ = tmp_.Sub("nas");
    ml_ = tmp_.Sub("ml");
    UseDataDirs(config_, nas_, ml_);
    if (GetParam() == Side::kSsh) {
      if (Status st = StartNasAndMl(nas_server_, ml_server_); !st.ok()) {
        GTEST_SKIP() << "no sshd: " << st.error().message();
      }
      config_.MLHost = config_.NASHost = "127.0.0.1";
      config_.MLUser = ml_server_->user();
      config_.NASUser = nas_server_->user();
      config_.NASPort = nas_server_->port();
    }
  }

  std::unique_ptr<DataManager> Make(int64_t streams) {
    config_.TransferStreams = streams;
    DataManagerParts parts;
    if (ml_server_) {
      auto ml = NewSSHClient("127.0.0.1", ml_server_->user(), ml_server_->ed25519_key(),
                             ml_server_->port(), ml_server_->known_hosts());
      auto nas = NewSSHClient("127.0.0.1", nas_server_->user(), nas_server_->ed25519_key(),
                              nas_server_->port(), nas_server_->known_hosts());
      EXPECT_TRUE(ml.ok() && nas.ok());
      if (!ml.ok() || !nas.ok()) return nullptr;
      parts.ml = std::move(*ml);
      parts.nas = std::move(*nas);
    } else {
      parts.ml = std::move(*NewSSHClient("", "", "", 22, ""));
      parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
    }
    parts.logger = logs_.MakeLogger();
    parts.retry = FastRetry();
    parts.close_pause = std::chrono::milliseconds(1);
    return NewDataManagerFromParts(config_, std::move(parts));
  }

  int64_t StreamsUsed() {
    auto r = logs_.With("copying in streams");
    return r.empty() ? 1 : r.back()["streams"].get<int64_t>();
  }

  TempDir tmp_;
  std::string nas_, ml_;
  DataConfig config_;
  LogCapture logs_;
  std::unique_ptr<SshdServer> nas_server_, ml_server_;
};

TEST_P(StreamCopyTest, ShardsCoverEveryFileAndTheCopyEqualsTheSingleStreams) {
  WriteHostileTree(nas_ + "/ds", 300);
  const auto nas_before = Snapshot(nas_);

  // Every file of the listing is in exactly one shard.
  auto listing = Make(4);
  ASSERT_NE(listing, nullptr);
  Executor& source = GetParam() == Side::kSsh ? listing->nas_server() : listing->ml_server();
  CommandResult listed = source.Exec(FileListCommand(nas_ + "/ds"));
  ASSERT_TRUE(listed.ok()) << listed.output;
  FileList list;
  ASSERT_TRUE(ParseFileList(listed.output, list));
  std::multiset<std::string> want_dirs;
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(nas_ + "/ds")) {
    const std::string rel = e.path().lexically_relative(nas_ + "/ds");
    if (e.is_directory() && !e.is_symlink()) {
      want_dirs.insert(rel);
    } else {
      files.insert(rel);
    }
  }
  EXPECT_EQ(std::multiset<std::string>(list.dirs.begin(), list.dirs.end()), want_dirs);
  // Each entry with all beneath it (a listed directory is copied whole):
  // every file and link once; a directory at most once, and one not
  // listed holds an entry.
  std::multiset<std::string> got;
  std::set<std::string> entries;
  for (const std::string& shard : ShardFileList(list, 4)) {
    for (size_t pos = 0; pos < shard.size();) {
      const size_t end = shard.find('\0', pos);
      const std::string entry = shard.substr(pos, end - pos);
      entries.insert(entry);
      got.insert(entry);
      const fs::path at = fs::path(nas_ + "/ds") / entry;
      if (fs::is_directory(fs::symlink_status(at))) {
        for (const auto& e : fs::recursive_directory_iterator(at)) {
          got.insert(e.path().lexically_relative(nas_ + "/ds"));
        }
      }
      pos = end + 1;
    }
  }
  for (const std::string& f : files) EXPECT_EQ(got.count(f), 1u) << f;
  for (const std::string& d : want_dirs) {
    EXPECT_LE(got.count(d), 1u) << d;
    if (got.count(d) == 0) {
      const auto next = entries.lower_bound(d + "/");
      EXPECT_TRUE(next != entries.end() && next->rfind(d + "/", 0) == 0) << d;
    }
  }
  listing->Close();

  std::map<int64_t, std::map<std::string, std::string>> copies;
  for (int64_t streams : {1, 4}) {
    fs::remove_all(ml_);
    fs::create_directories(ml_);
    logs_.Clear();
    auto m = Make(streams);
    ASSERT_NE(m, nullptr);
    Status st = m->FetchDataset("job", "ds");
    ASSERT_TRUE(st.ok()) << streams << ": " << st.error().message();
    EXPECT_EQ(StreamsUsed(), streams);
    copies[streams] = Snapshot(ml_ + "/ds");
    EXPECT_FALSE(fs::exists(ml_ + "/.incoming/ds"));
    m->Close();
  }
  EXPECT_EQ(copies[4], copies[1]);
  EXPECT_EQ(copies[4], Snapshot(nas_ + "/ds"));
  EXPECT_EQ(Snapshot(nas_), nas_before);
}

// A fault during a streamed copy. The copies are held (a cp or rsync first
// on the PATH that waits while a file exists) so that each fault lands
// while every stream runs. Over SSH the held copies are those of the
// sessions of both sshds (their PATH); the ML server's stream rsyncs wait
// while "hold-ml" exists, the NAS's senders for them while "hold-nas"
// does, and a kill -9 lands on either side.
TEST_P(StreamCopyTest, FaultTable) {
  const bool ssh = GetParam() == Side::kSsh;
  if (!ssh) {
    GTEST_SKIP() << "locally the streams are threads of the fetch, not processes: "
                    "LocalStreamCopyTest.FaultTable";
  }
  const std::string bin = tmp_.Sub("bin"), hold_ml = tmp_.Sub("hold-ml"),
                    hold_nas = tmp_.Sub("hold-nas");
  fs::create_directories(bin);
  for (const char* tool : {"cp", "rsync"}) {
    std::ofstream wrapper(bin + "/" + tool);
    wrapper << "#!/bin/sh\n# held copy\nhold=" << shellQuote(hold_ml) << "\n";
    if (std::string(tool) == "rsync") {
      // Only the streams wait (their shards come with --files-from); the
      // directories, the verification and the digest pass.
      wrapper << "case \" $* \" in *' --files-from=-'*) ;; *) exec /usr/bin/rsync \"$@\" ;; esac\n"
              << "case \" $* \" in *' --server '*) hold=" << shellQuote(hold_nas) << " ;; esac\n";
    }
    wrapper << "while [ -e \"$hold\" ]; do sleep 0.05; done\nexec /usr/bin/" << tool
            << " \"$@\"\n";
    wrapper.close();
    fs::permissions(bin + "/" + tool, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  }
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{saved_path};
  if (ssh) {
    // Sessions on both servers find the held copies first.
    nas_server_.reset();
    ml_server_.reset();
    const std::string path = "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    ASSERT_TRUE(StartNasAndMl(nas_server_, ml_server_, {path}).ok());
    config_.MLUser = ml_server_->user();
    config_.NASUser = nas_server_->user();
    config_.NASPort = nas_server_->port();
  } else {
    ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  }

  struct Case {
    const char* name;
    bool on_ssh;  // run over SSH (else locally)
    bool needs_root;
    std::string hold;  // the hold file the case makes
    // Brings the fault while the streams are held; returns the fetch's
    // status.
    std::function<Status(StreamCopyTest&, DataManager&)> run;
    bool completes;  // the fetch itself ends well (a later attempt)
  };
  const std::string copy_marker = bin + (ssh ? "/rsync" : "/cp");
  // Four held streams: kill -9 one; the attempt fails, and the next one
  // (let through) completes.
  const auto kill_one = [&](const std::string& hold) {
    return [&, hold](StreamCopyTest& t, DataManager& m) {
      Status st;
      std::thread fetch([&] { st = m.FetchDataset("job", "ds"); });
      EXPECT_TRUE(WaitFor([&] { return ProcessesWith(copy_marker).size() >= 4; }));
      std::vector<pid_t> held = ProcessesWith(copy_marker);
      if (!held.empty()) ::kill(held.front(), SIGKILL);
      EXPECT_TRUE(WaitFor([&] { return !t.logs_.With("transfer failed").empty(); }));
      fs::remove(hold);
      fetch.join();
      return st;
    };
  };
  const auto cancel = [&](StreamCopyTest&, DataManager& m) {
    Status st;
    std::thread fetch([&] { st = m.FetchDataset("job", "ds"); });
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith(copy_marker).size() >= 4; }));
    m.Cancel();
    fetch.join();
    return st;
  };
  const auto no_space = [&](StreamCopyTest&, DataManager& m) {
    return m.FetchDataset("job", "ds");
  };
  const std::vector<Case> cases = {
      {"one stream killed", false, false, hold_ml, kill_one(hold_ml), true},
      {"cancel", false, false, hold_ml, cancel, false},
      {"no space left midway", false, true, "", no_space, false},
      {"one stream killed on the ML server", true, false, hold_ml, kill_one(hold_ml), true},
      {"one stream's sender killed on the NAS", true, false, hold_nas, kill_one(hold_nas), true},
      {"cancel over SSH", true, false, hold_ml, cancel, false},
      {"no space left midway over SSH", true, true, "", no_space, false},
  };
  for (const Case& c : cases) {
    if (c.on_ssh != ssh) continue;
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string base = tmp_.Sub(std::string("case ") + c.name);
    config_.NASDataDir = base + "/nas";
    config_.MLDataDir = base + "/ml/data";
    fs::create_directories(config_.MLDataDir);
    WriteHostileTree(config_.NASDataDir + "/ds", 300);
    WriteTree(base + "/ml/canary", {{"victim", "precious"}});
    std::string mnt;
    bool mounted = false;
    if (c.needs_root) {
      // Room for the bytes, not for every file.
      mnt = base + "/ml/data";
      mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256m,nr_inodes=120") == 0;
      if (!mounted) continue;
    }
    const auto nas_before = Snapshot(base + "/nas");
    const auto canary_before = Snapshot(base + "/ml/canary");
    if (!c.hold.empty()) std::ofstream(c.hold).close();
    logs_.Clear();
    auto m = Make(4);
    ASSERT_NE(m, nullptr);
    Status st = c.run(*this, *m);
    EXPECT_EQ(st.ok(), c.completes) << (st.ok() ? "" : st.error().message());
    EXPECT_EQ(StreamsUsed(), 4);
    EXPECT_FALSE(logs_.With("transfer failed").empty());
    fs::remove(hold_ml);
    fs::remove(hold_nas);
    const std::string dataset = config_.MLDataDir + "/ds";
    if (st.ok()) {
      EXPECT_EQ(Snapshot(dataset), Snapshot(config_.NASDataDir + "/ds"));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dataset)));
    }
    EXPECT_EQ(Snapshot(base + "/nas"), nas_before);
    EXPECT_EQ(Snapshot(base + "/ml/canary"), canary_before);
    // Nothing of the copy is left on either side: no held copy, no rsync
    // or cp and no session command naming the case's paths.
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith(copy_marker).empty(); }));
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith(base).empty(); }))
        << ProcessesWith(base).size() << " processes left";
    m->Close();
    if (mounted) {
      ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=256m,nr_inodes=4000"), 0);
    }
    // A rerun completes.
    auto again = Make(4);
    Status rerun = again->FetchDataset("job", "ds");
    EXPECT_TRUE(rerun.ok()) << rerun.error().message();
    EXPECT_EQ(Snapshot(dataset), Snapshot(config_.NASDataDir + "/ds"));
    EXPECT_EQ(Snapshot(base + "/nas"), nas_before);
    again->Close();
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, StreamCopyTest, ::testing::Values(Side::kLocal, Side::kSsh));

}  // namespace
}  // namespace dm::testing
