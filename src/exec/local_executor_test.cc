/*
 * Checks LocalExecutor against real shells, processes and files rather than fakes. The command
 * tests compare output and error text exactly, then cover the working directory, the choice of
 * shell, quoting, cancellation and the output cap. The file tests build small trees in a TempDir
 * and compare the reported sizes with lstat's own figures, since a directory's size depends on the
 * file system. One test changes PATH for the whole process and puts it back, and one forks to give
 * up root.
 */
#include "exec/local_executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/shell_quote.h"
#include "exec/capped_output.h"

namespace dm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fresh directory per test, removed with all its contents. The destructor first gives the owner
// full rights again, each directory before the iterator descends into it, because a test may leave
// one with mode 0 that could not be emptied otherwise.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dm-local-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, size_t size) {
  // The temporary stream closes at the end of the statement, so the full size is in place when the
  // function returns.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

int64_t LstatSize(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

// Covers plain output, standard error mixed in at its place, output kept on failure, and a shell
// that kills itself with SIGTERM, which must read as a signal and not as an exit status.
TEST(LocalExecutorTest, OutputAndExitStatus) {
  struct Case {
    const char* command;
    const char* want_output;
    const char* want_error;  // nullptr: success
  };
  const Case cases[] = {
      {"echo hello", "hello\n", nullptr},
      {"printf 'no newline'", "no newline", nullptr},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", nullptr},
      {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"kill -TERM $$", "", "signal: terminated"},
      {"cat", "", nullptr},  // standard input is empty, not the terminal
      {"true", "", nullptr},
  };
  LocalExecutor local;
  for (const auto& c : cases) {
    CommandResult r = local.Exec(c.command);
    EXPECT_EQ(r.output, c.want_output) << c.command;
    if (c.want_error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.command << ": " << r.status.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.command;
      EXPECT_EQ(r.status.error().message(), c.want_error) << c.command;
    }
  }
}

TEST(LocalExecutorTest, RunsInBasePath) {
  TempDir dir;
  LocalExecutor local(dir.path());
  CommandResult r = local.Exec("pwd");
  ASSERT_TRUE(r.ok());
  // pwd may print the path with links resolved, so the expected path is made canonical in case the
  // temporary directory lies behind one.
  EXPECT_EQ(r.output, fs::canonical(dir.path()).string() + "\n");

  // The spawn itself fails here, and the error must name the directory rather than the shell.
  LocalExecutor missing(dir.path() + "/nope");
  r = missing.Exec("pwd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "chdir " + dir.path() + "/nope: No such file or directory");
}

// The shell is the system's, spawned by its path: an "sh" planted first on
// the PATH never runs (and the PATH is not walked for it).
TEST(LocalExecutorTest, ShellIsTheSystemsWhateverThePath) {
  TempDir dir;
  const std::string planted = dir.path() + "/sh";
  {
    std::ofstream out(planted);
    out << "#!/bin/sh\necho planted\n";
  }
  fs::permissions(planted, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned. The command needs no
  // PATH of its own, as echo is built into the shell.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  CommandResult r = LocalExecutor().Exec("echo system");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.output, "system\n");
}

// Each name goes through the shell twice, as printed data and as a redirection target, and must
// come back unchanged. The commands run in the TempDir, so a substitution that got executed would
// leave "pwned" there, which the last check looks for.
TEST(LocalExecutorTest, HostileNamesStayOneWord) {
  TempDir dir;
  LocalExecutor local(dir.path());
  const char* names[] = {"with space", "it's", "$(touch pwned)", "`touch pwned`",
                         "new\nline",  "-rf",  "semi;colon",     "\"double\""};
  for (const char* name : names) {
    std::string path = dir.path() + "/" + name;
    CommandResult made = local.Exec("printf %s " + shellQuote(name) + " > " + shellQuote(path));
    ASSERT_TRUE(made.ok()) << name << ": " << made.output;
    EXPECT_TRUE(local.FileExists(path)) << name;
    CommandResult r = local.Exec("cat -- " + shellQuote(path));
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r.output, name);
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/pwned"));
}

TEST(LocalExecutorTest, ContextEndKillsTheWholeGroup) {
  TempDir dir;
  const std::string mark = dir.path() + "/started";
  LocalExecutor local;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled once the shell has written the sleeper's pid.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, c = cancel] {
    // The deadline keeps the thread from waiting forever if the mark never appears; cancelling
    // only after the mark ensures that the sleeper is running.
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    cancelled_at = std::chrono::steady_clock::now();
    c();
  });
  // The background sleep holds the output pipe; it must die with the shell.
  CommandResult r =
      local.ExecContext(ctx, "sleep 30 & echo $!; touch " + shellQuote(mark) + "; wait");
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  // cancelled_at is read only after the join, so the two threads do not race on it. Ten seconds is
  // well short of the 30-second sleep, so a call that waited for the sleeper would fail here.
  EXPECT_LT(ended - cancelled_at, seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kCancelled));

  pid_t sleeper = std::atoi(r.output.c_str());
  ASSERT_GT(sleeper, 0) << r.output;
  // Gone, or a zombie waiting for whoever inherited it. A killed process
  // may still show as running for a moment on a loaded machine.
  auto state = [&] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which may itself contain parentheses, hence the
    // last one. In "4242 (sleep) Z 1" it is at index 11, and 11 + 2 is the "Z".
    return text.empty() ? std::string("gone") : text.substr(text.rfind(')') + 2, 1);
  };
  std::string last = state();
  // Allows up to 100 rounds of 50 ms, about five seconds.
  for (int i = 0; i < 100 && last != "gone" && last != "Z"; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    last = state();
  }
  EXPECT_TRUE(last == "gone" || last == "Z") << last;
}

TEST(LocalExecutorTest, CancelledContextAndFinishedCommand) {
  LocalExecutor local;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context has ended before the call starts, so the command must be killed without any later
  // event to trigger it.
  cancel();
  CommandResult r = local.ExecContext(ctx, "sleep 30");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kCancelled));
}

TEST(LocalExecutorTest, OutputPastTheCapKeepsHeadAndTail) {
  LocalExecutor local;
  ExecOptions opts;
  opts.output_cap = 1000;
  CommandResult r = local.ExecContext(Context::Background(),
                                      "printf 'HEAD'; head -c 200000 /dev/zero | tr '\\0' a; "
                                      "printf 'TAIL'",
                                      opts);
  ASSERT_TRUE(r.ok());
  // The cap of 1000 splits into 500 bytes of head and 500 of tail: "HEAD" plus 496 and 496 plus
  // "TAIL". The command prints 4 + 200000 + 4 = 200008 bytes, so the marker reports 199008.
  std::string want = "HEAD" + std::string(496, 'a') + OmittedOutputMarker(200008 - 1000) +
                     std::string(496, 'a') + "TAIL";
  EXPECT_EQ(r.output, want);
}

TEST(LocalExecutorTest, FileExistsFollowsLinks) {
  TempDir dir;
  WriteFile(dir.path() + "/file", 3);
  fs::create_symlink(dir.path() + "/file", dir.path() + "/good-link");
  // The link itself exists, but stat follows it to a missing target, so the answer must be false.
  fs::create_symlink(dir.path() + "/missing", dir.path() + "/dangling");
  LocalExecutor local;
  EXPECT_TRUE(local.FileExists(dir.path() + "/file"));
  EXPECT_TRUE(local.FileExists(dir.path()));
  EXPECT_TRUE(local.FileExists(dir.path() + "/good-link"));
  EXPECT_FALSE(local.FileExists(dir.path() + "/dangling"));
  EXPECT_FALSE(local.FileExists(dir.path() + "/missing"));
}

TEST(LocalExecutorTest, SizeSumsEverythingWithoutFollowingLinks) {
  TempDir dir;
  std::string root = dir.path() + "/data";
  fs::create_directories(root + "/sub/deeper");
  WriteFile(root + "/a", 10);
  WriteFile(root + "/sub/b", 200);
  WriteFile(root + "/sub/deeper/c", 3000);
  WriteFile(dir.path() + "/outside", 1 << 20);
  fs::create_symlink(dir.path() + "/outside", root + "/link");

  // Every entry counts once, directories and the link with their own sizes. The link's target is 1
  // MiB, so following it would also break the upper bound checked below.
  int64_t want = 0;
  for (const char* p : {"", "/a", "/sub", "/sub/b", "/sub/deeper", "/sub/deeper/c", "/link"}) {
    want += LstatSize(root + p);
  }
  LocalExecutor local;
  SizeResult r = local.GetFileSize(root);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.bytes, want);
  EXPECT_LT(r.bytes, 1 << 20);

  r = local.GetFileSize(root + "/a");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 10);

  r = local.GetFileSize(root + "/none");
  EXPECT_EQ(r.bytes, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(r.status.error().message(), "lstat " + root + "/none: No such file or directory");
}

// Root reads every directory, so the unreadable-directory walk runs in a
// child process that has become the test user.
TEST(LocalExecutorTest, SizeStopsAtAnUnreadableDirectoryWithThePartialSum) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const char* name = std::getenv("DM_TEST_USER");
    struct passwd* pw = ::getpwnam(name != nullptr && *name ? name : "dmtest");
    if (pw == nullptr)
      GTEST_SKIP() << "as root this needs the test user (scripts/setup-test-env.sh)";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  TempDir dir;
  std::string root = dir.path() + "/data";
  fs::create_directories(root + "/b_locked");
  WriteFile(root + "/a", 10);
  WriteFile(root + "/b_locked/hidden", 5000);
  WriteFile(root + "/c", 700);
  // The TempDir itself is in the list because mkdtemp creates it for its owner alone, and the test
  // user must be able to pass through it.
  for (const char* p :
       {"", "/data", "/data/a", "/data/b_locked", "/data/b_locked/hidden", "/data/c"}) {
    ASSERT_EQ(::chown((dir.path() + p).c_str(), uid, gid), 0);
  }
  // In sorted order the walk adds the root, a and then b_locked's own size before failing to open
  // b_locked; c comes later and must not be counted.
  int64_t want = LstatSize(root) + LstatSize(root + "/a") + LstatSize(root + "/b_locked");
  ASSERT_EQ(::chmod((root + "/b_locked").c_str(), 0), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // The group goes first, since after setuid the process may no longer change it. The child
    // leaves through _exit so that it does not run the parent's cleanup, which would delete the
    // tree.
    if (::geteuid() != uid && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    LocalExecutor local;
    SizeResult r = local.GetFileSize(root);
    std::string report =
        std::to_string(r.bytes) + "\n" + (r.ok() ? "" : r.status.error().message());
    ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  // With the parent's write end closed, the read loop ends as soon as the child exits.
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(report, std::to_string(want) + "\nopen " + root + "/b_locked: Permission denied");
}

}  // namespace
}  // namespace dm
