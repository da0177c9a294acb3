// The fetch under faults, as the built data_manager meets them: locally and
// over two real sshds (an ML server whose rsync pulls from a NAS). Each row
// of the table is one fault; after each the same invariants hold: the
// dataset path is absent or byte-identical to the NAS copy, nothing outside
// the ML data directory changed (a canary tree, the NAS), no process of the
// fetch is left, the exit status says what happened, and a rerun completes
// byte-identical. The copy is slowed by a cp (locally) or an rsync (on the
// ML server) on PATH that throttles while a throttle file exists, so faults
// land during the copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_env.h"
#include "proc_scan.h"
#include "sshd_fixture.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Tree = std::map<std::string, std::string>;

constexpr auto kLong = std::chrono::seconds(120);
// The 512 KiB dataset takes about 1.3 s at kRate and 8 s at kKillRate: a
// copy killed in its first 2 s would still run for 6 s if it outlived its
// caller.
constexpr int kRate = 384;
constexpr int kKillRate = 64;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Relative path -> content, "<dir>" or "<link>target"; missing root: empty.
Tree Snapshot(const fs::path& root) {
  Tree t;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return t;
  fs::path base = fs::is_symlink(fs::symlink_status(root)) ? fs::canonical(root) : root;
  for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::end(it); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), base).string();
    if (it->is_symlink()) {
      t[rel] = "<link>" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      t[rel] = "<dir>";
    } else {
      t[rel] = ReadFile(it->path().string());
    }
  }
  return t;
}

int Sh(const std::string& command) { return std::system(command.c_str()); }

enum class Mode { kLocal, kSsh };

struct Outcome {
  int status = -1;
  std::string err;
};

class FetchFaults;

struct FaultCase {
  std::string name;
  std::function<void(FetchFaults&)> run;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Mode m, std::ostream* os) { *os << (m == Mode::kLocal ? "local" : "ssh"); }

class FetchFaults : public CommandEnv,
                    public ::testing::WithParamInterface<std::tuple<Mode, FaultCase>> {
 public:
  void Setup(Mode mode) {
    mode_ = mode;
    nas_ = Path(kNasDir);
    ml_ = Path(kMlDir);
    canary_ = Path("canary");
    fs::create_directories(ml_);
    std::mt19937 rng(11);
    for (int i = 0; i < 8; ++i) {
      std::string data(64 << 10, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      WriteFile(
          std::string(kNasDir) + "/ds/sub" + std::to_string(i % 3) + "/part-" + std::to_string(i),
          data, 0644);
    }
    WriteFile("canary/victim/data", "precious", 0644);
    WriteFile("canary/file", "precious too", 0644);

    // Throttled copies while the file "throttle" holds a rate in KB/s.
    const std::string throttle = Path("throttle");
    WriteFile("bin/cp",
              "#!/bin/sh\nbw=$(cat '" + throttle +
                  "' 2>/dev/null)\n"
                  "if [ -n \"$bw\" ]; then exec rsync -r --bwlimit=\"$bw\" \"$2\" \"$3\"; fi\n"
                  "exec /bin/cp \"$@\"\n",
              0755);
    WriteFile("bin/rsync",
              "#!/bin/sh\nbw=$(cat '" + throttle +
                  "' 2>/dev/null)\n"
                  "if [ -n \"$bw\" ]; then exec /usr/bin/rsync --bwlimit=\"$bw\" \"$@\"; fi\n"
                  "exec /usr/bin/rsync \"$@\"\n",
              0755);
    env_ = {{"PATH", Path("bin") + ":/usr/bin:/bin"}};

    if (mode == Mode::kSsh) {
      // As the test user, whose shell reads no start-up files: quick
      // sessions, and a login that cannot write outside what it is given.
      if (std::string why = TestUserUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
      const std::string user = TestUserName();
      for (const std::string& d : {dir_, ml_, Path(kNasDir)}) {
        fs::permissions(d, fs::perms::all);
      }
      SshdOptions nas_opts;
      nas_opts.user = user;
      auto nas = SshdServer::Start(nas_opts);
      if (!nas.ok()) GTEST_SKIP() << "no sshd: " << nas.error().message();
      nas_server_ = std::move(*nas);
      ASSERT_TRUE(nas_server_->ChownKeysTo(user).ok());
      SshdOptions ml_opts;
      ml_opts.user = user;
      ml_opts.extra_config = {"SetEnv \"RSYNC_RSH=" + nas_server_->ssh_command() +
                              "\" \"PATH=" + Path("bin") + ":/usr/bin:/bin\""};
      auto ml = SshdServer::Start(ml_opts);
      ASSERT_TRUE(ml.ok()) << ml.error().message();
      ml_server_ = std::move(*ml);
      fs::create_directories(Path(".ssh"));
      WriteFile(".ssh/known_hosts",
                ReadFile(ml_server_->known_hosts()) + ReadFile(nas_server_->known_hosts()));
    }
    WriteConfigFor("");
    canary_before_ = Snapshot(canary_);
    nas_before_ = Snapshot(nas_);
  }

  void WriteConfigFor(const std::string& extra) {
    std::string text = "ml_data_dir: \"" + ml_ + "\"\nnas_data_dir: \"" + nas_ +
                       "\"\nredis_addr: \"" + redis_->addr() + "\"\nmax_age_hours: 1\n" + extra;
    if (mode_ == Mode::kSsh) {
      text += "ml_host: 127.0.0.1\nml_user: " + ml_server_->user() + "\nml_ssh_key: \"" +
              ml_server_->ed25519_key() + "\"\nml_port: " + std::to_string(ml_server_->port()) +
              "\nnas_host: 127.0.0.1\nnas_user: " + nas_server_->user() + "\nnas_ssh_key: \"" +
              nas_server_->ed25519_key() + "\"\nnas_port: " + std::to_string(nas_server_->port()) +
              "\n";
    }
    WriteFile("c.yaml", text);
  }

  // Copies at `kbps` KB/s from now on; 0 lifts the throttle.
  void Throttle(int kbps) {
    if (kbps > 0) {
      WriteFile("throttle", std::to_string(kbps) + "\n", 0644);
    } else {
      fs::remove(Path("throttle"));
    }
  }

  std::unique_ptr<Child> StartFetch(const std::string& name) {
    return Start({"--config", "c.yaml", "fetch", "job", name}, env_);
  }
  Outcome Fetch(const std::string& name) {
    RunResult r = CommandEnv::Run({"--config", "c.yaml", "fetch", "job", name}, env_);
    return {r.status, r.err};
  }
  RunResult Command(const std::string& word, const std::string& option = "") {
    std::vector<std::string> args = {"--config", "c.yaml", word};
    if (!option.empty()) args.push_back(option);
    return CommandEnv::Run(args, env_);
  }

  // The invariants after a fault; `name` is the dataset fetched, `source`
  // the NAS directory it copies.
  void CheckInvariants(const std::string& name, const std::string& source = "ds") {
    const std::string dataset = ml_ + "/" + name;
    if (fs::exists(fs::symlink_status(dataset))) {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dataset))) << dataset;
      EXPECT_TRUE(Snapshot(dataset) == Snapshot(nas_ + "/" + source)) << "dataset differs";
    }
    EXPECT_TRUE(Snapshot(canary_) == canary_before_) << "the canary tree changed";
    EXPECT_TRUE(Snapshot(nas_) == nas_before_) << "the NAS changed";
    // Gone within a second; the bound is generous for a loaded machine,
    // yet well below what is left of a killed copy (see kKillRate).
    std::vector<std::string> left = ProcessesUsing(dir_);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !left.empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = ProcessesUsing(dir_);
    }
    EXPECT_THAT(left, ::testing::IsEmpty()) << "processes of the fetch left";
  }

  void CheckRerun(const std::string& name, const std::string& source = "ds") {
    Throttle(0);
    Outcome o = Fetch(name);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Snapshot(ml_ + "/" + name) == Snapshot(nas_ + "/" + source)) << "rerun differs";
    CheckInvariants(name, source);
  }

  // Mounts a tmpfs of `kib` KiB over the ML data directory.
  bool MountSmallTmpfs(int kib) {
    if (geteuid() != 0) return false;
    if (mount("tmpfs", ml_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) !=
        0) {
      return false;
    }
    mounted_ = true;
    return true;
  }

  void TearDown() override {
    Throttle(0);
    if (mounted_) umount2(ml_.c_str(), MNT_DETACH);
    ml_server_.reset();
    nas_server_.reset();
    CommandEnv::TearDown();
  }

  std::string ml() const { return ml_; }
  std::string nas() const { return nas_; }
  std::string canary() const { return canary_; }
  bool SmallTmpfs(int kib) { return MountSmallTmpfs(kib); }
  void SetNasBefore() { nas_before_ = Snapshot(nas_); }

  Mode mode_ = Mode::kLocal;
  std::string nas_, ml_, canary_;
  Tree canary_before_, nas_before_;
  Env env_;
  bool mounted_ = false;
  std::unique_ptr<SshdServer> nas_server_, ml_server_;
};

// kill -9 of data_manager at `points` seeded random moments of a fetch.
void KillAtRandomPoints(FetchFaults& t, unsigned seed, int points) {
  std::mt19937 rng(seed);
  for (int i = 0; i < points; ++i) {
    SCOPED_TRACE("kill point " + std::to_string(i) + " of seed " + std::to_string(seed));
    t.Throttle(kKillRate);
    auto child = t.StartFetch("ds");
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStderr("\"fetching dataset\"", kLong)) << child->err();
    // Anywhere from the lock into the copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2000));
    child->Signal(SIGKILL);
    const int status = child->Wait(kLong);
    const bool complete = fs::exists(t.ml() + "/ds");
    if (status == 0) {
      EXPECT_TRUE(complete) << "exit 0 without the dataset";
    } else {
      EXPECT_EQ(status, 128 + SIGKILL) << child->err();
    }
    t.CheckInvariants("ds");
    // Every other point also reruns, so later kills meet staging of a
    // killed copy (a killed rsync's temporary files among it).
    if (i % 2 == 1 || i == points - 1) t.CheckRerun("ds");
    std::error_code ec;
    fs::remove_all(t.ml() + "/ds", ec);
  }
}

const std::vector<FaultCase>& Cases() {
  static const std::vector<FaultCase> cases = {
      {"Kill9Seed1", [](FetchFaults& t) { KillAtRandomPoints(t, 1, 5); }},
      {"Kill9Seed2", [](FetchFaults& t) { KillAtRandomPoints(t, 2, 5); }},
      {"Kill9Seed3", [](FetchFaults& t) { KillAtRandomPoints(t, 3, 5); }},
      {"Kill9Seed4", [](FetchFaults& t) { KillAtRandomPoints(t, 4, 5); }},
      {"SigintThenAbandonedCopyRemovedByCleanup",
       [](FetchFaults& t) {
         t.Throttle(kKillRate);
         auto child = t.StartFetch("ds");
         ASSERT_NE(child, nullptr);
         ASSERT_TRUE(child->WaitForStderr("\"transferring dataset\"", kLong)) << child->err();
         ASSERT_TRUE(child->WaitUntilCatching({SIGINT, SIGTERM}, kLong));
         child->Signal(SIGINT);
         EXPECT_EQ(child->Wait(kLong), 1) << child->err();
         EXPECT_THAT(child->err(), HasSubstr("\"stopping the fetch\"")) << child->err();
         EXPECT_FALSE(fs::exists(t.ml() + "/ds"));
         t.CheckInvariants("ds");
         // The partial copy shows apart from the datasets.
         RunResult list = t.Command("list", "--long");
         EXPECT_EQ(list.status, 0) << Describe(list);
         EXPECT_THAT(list.out, HasSubstr("\nTotal: 0.00 GB\n\nIncoming:\nds ")) << list.out;
         // Abandoned (its last attempt two hours ago): the cleanup removes it.
         const std::string staging = t.ml() + "/.incoming/ds";
         ASSERT_TRUE(fs::is_directory(staging));
         ASSERT_EQ(Sh("touch -d '2 hours ago' '" + staging + "' '" + staging + ":lock'"), 0);
         RunResult cleanup = t.Command("cleanup");
         EXPECT_EQ(cleanup.status, 0) << Describe(cleanup);
         EXPECT_EQ(RecordsWith(Records(cleanup.err), "removed abandoned partial copy").size(), 1u)
             << cleanup.err;
         EXPECT_FALSE(fs::exists(staging));
         t.CheckRerun("ds");
       }},
      {"TwoFetchesOfOneDataset",
       [](FetchFaults& t) {
         t.Throttle(kRate);
         auto first = t.StartFetch("ds");
         ASSERT_NE(first, nullptr);
         ASSERT_TRUE(first->WaitForStderr("\"transferring dataset\"", kLong)) << first->err();
         auto second = t.StartFetch("ds");
         ASSERT_NE(second, nullptr);
         EXPECT_TRUE(second->WaitForStderr("\"waiting for dataset lock\"", kLong)) << second->err();
         EXPECT_EQ(first->Wait(kLong), 0) << first->err();
         EXPECT_EQ(second->Wait(kLong), 0) << second->err();
         EXPECT_EQ(RecordsWith(Records(second->err()), "dataset already on ML server").size(), 1u)
             << second->err();
         EXPECT_TRUE(RecordsWith(Records(second->err()), "transferring dataset").empty());
         t.CheckInvariants("ds");
         t.CheckRerun("ds");
       }},
      {"CleanupDuringTheCopy",
       [](FetchFaults& t) {
         t.Throttle(kRate);
         auto child = t.StartFetch("ds");
         ASSERT_NE(child, nullptr);
         ASSERT_TRUE(child->WaitForStderr("\"transferring dataset\"", kLong)) << child->err();
         // The copy looks old, as a long one does: its lock keeps it.
         const std::string staging = t.ml() + "/.incoming/ds";
         ASSERT_EQ(Sh("touch -d '3 hours ago' '" + staging + "' '" + staging + ":lock'"), 0);
         RunResult cleanup = t.Command("cleanup");
         EXPECT_EQ(cleanup.status, 0) << Describe(cleanup);
         EXPECT_EQ(RecordsWith(Records(cleanup.err), "partial copy in use, kept").size(), 1u)
             << cleanup.err;
         EXPECT_EQ(child->Wait(kLong), 0) << child->err();
         EXPECT_TRUE(fs::exists(t.ml() + "/ds"));
         t.CheckInvariants("ds");
         t.CheckRerun("ds");
       }},
      {"NoSpaceLeftDuringTheCopy",
       [](FetchFaults& t) {
         if (!t.SmallTmpfs(900)) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
         t.Throttle(kRate);
         auto child = t.StartFetch("ds");
         ASSERT_NE(child, nullptr);
         ASSERT_TRUE(child->WaitForStderr("\"transferring dataset\"", kLong)) << child->err();
         // Something else takes the space the check saw free.
         Sh("head -c 600000 /dev/zero > '" + t.ml() + "/filler' 2>/dev/null");
         EXPECT_EQ(child->Wait(kLong), 1) << child->err();
         EXPECT_FALSE(fs::exists(t.ml() + "/ds"));
         t.CheckInvariants("ds");
         // Freed again, the rerun counts what is already staged.
         fs::remove(t.ml() + "/filler");
         t.CheckRerun("ds");
       }},
      {"LinkedIncoming",
       [](FetchFaults& t) {
         fs::create_directory_symlink(t.canary() + "/victim", t.ml() + "/.incoming");
         Outcome o = t.Fetch("ds");
         EXPECT_EQ(o.status, 1) << o.err;
         EXPECT_THAT(o.err, HasSubstr("refusing to use " + t.ml() + "/.incoming: not a directory"));
         EXPECT_FALSE(fs::exists(t.ml() + "/ds"));
         t.CheckInvariants("ds");
         fs::remove(t.ml() + "/.incoming");
         t.CheckRerun("ds");
       }},
      {"LinkedStaging",
       [](FetchFaults& t) {
         fs::create_directories(t.ml() + "/.incoming");
         fs::permissions(t.ml() + "/.incoming", fs::perms::all);
         fs::create_directory_symlink(t.canary() + "/victim", t.ml() + "/.incoming/ds");
         Outcome o = t.Fetch("ds");
         EXPECT_EQ(o.status, 1) << o.err;
         EXPECT_THAT(o.err,
                     HasSubstr("refusing to use " + t.ml() + "/.incoming/ds: not a directory"));
         EXPECT_FALSE(fs::exists(t.ml() + "/ds"));
         t.CheckInvariants("ds");
         fs::remove(t.ml() + "/.incoming/ds");
         t.CheckRerun("ds");
       }},
      {"LinkedNasDataset",
       [](FetchFaults& t) {
         fs::create_directory_symlink(t.nas() + "/ds", t.nas() + "/linked");
         t.SetNasBefore();
         if (!t.SmallTmpfs(300)) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
         // Sized through the link: too large, and nothing is written.
         Outcome o = t.Fetch("linked");
         EXPECT_EQ(o.status, 1) << o.err;
         EXPECT_THAT(o.err, HasSubstr("too large for available space"));
         EXPECT_FALSE(fs::exists(t.ml() + "/.incoming/linked"));
         t.CheckInvariants("linked");
         umount2(t.ml().c_str(), MNT_DETACH);
         t.CheckRerun("linked");
       }},
      {"ReservedNames",
       [](FetchFaults& t) {
         for (const std::string name : {".incoming", ".archive"}) {
           Outcome o = t.Fetch(name);
           EXPECT_EQ(o.status, 1) << o.err;
           EXPECT_THAT(o.err, HasSubstr(name + " is reserved")) << o.err;
           EXPECT_THAT(o.err, ::testing::Not(HasSubstr("already on ML server")));
         }
         t.CheckInvariants("ds");
         t.CheckRerun("ds");
       }},
  };
  return cases;
}

TEST_P(FetchFaults, InvariantsHold) {
  Setup(std::get<0>(GetParam()));
  if (IsSkipped()) return;
  std::get<1>(GetParam()).run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, FetchFaults,
                         ::testing::Combine(::testing::Values(Mode::kLocal, Mode::kSsh),
                                            ::testing::ValuesIn(Cases())),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, FaultCase>>& info) {
                           return std::string(std::get<0>(info.param) == Mode::kLocal ? "Local"
                                                                                      : "Ssh") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace dm::testing_commands
