// The programs sent to the hosts (core/remote/*.sh), checked as shell:
// shellcheck passes on every file and on the commands built from them, and
// each program does the same under dash and under bash (a host's login
// shell may be either) against real directories: locked, symbolically
// linked, missing, with odd names. The same output, the same exit status
// and the same tree afterwards, and what the case expects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/shell_quote.h"
#include "core/commands.h"
#include "core/transfer_shards.h"
#include "tree_util.h"

// Runs generated shell commands against real directory trees and compares what dash and bash make
// of them. Cases() builds a table of rows, each with a setup, a command and its expected results.
// For each row and shell the main test empties the case directory, runs the setup, builds the
// command, runs it through RunUnder, frees the held locks and takes a snapshot of the tree. The
// shells take turns in one directory, so each run depends on Clear having come first, and the
// files with a run's output lie outside that directory to stay out of the snapshots. Two further
// tests put the shell programs, and commands built from them, through shellcheck and the perl
// programs through perl's own compile check.
extern char** environ;

namespace dm {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::PathWithout;
using testing::Snapshot;
using testing::TempDir;
using testing::Tmpfs;
using testing::WriteTree;

struct ShellRun {
  std::string out;
  std::string err;
  // Stays -1 when the pipe or the process could not be made. No row expects -1, so a command that
  // did not start fails its case.
  int status = -1;
};

// Runs `command` as `<shell> -c <command>` with its output and errors
// collected in files under `scratch`. Without `input` its input is at end
// of file. With `input` it runs in a process group of its own, as over
// SSH, and reads `input` from a pipe held open until it has exited, as the
// input of a command bound to its caller (which kills the group when it
// ends); the run then also waits until nothing of the group is left.
ShellRun RunUnder(const std::string& shell, const std::string& command,
                  const std::string& scratch,
                  const std::optional<std::string>& input = std::nullopt) {
  // Both files are truncated by the next run with the same scratch directory, so a caller keeps
  // the returned ShellRun and not the files.
  const std::string out_file = scratch + "/out";
  const std::string err_file = scratch + "/err";
  int held[2] = {-1, -1};
  // Without O_CLOEXEC the child would inherit the write end of its own input, and closing it here
  // would then not bring the end of the input.
  if (input && ::pipe2(held, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    // The descriptor made by dup2 does not carry the close-on-exec flag, so input 0 survives the
    // exec while both original pipe ends are closed by it.
    posix_spawn_file_actions_adddup2(&actions, held[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (input) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's own pid, which is why -pid addresses
    // the whole group further down.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                  const_cast<char*>(command.c_str()), nullptr};
  ShellRun run;
  pid_t pid = -1;
  // The child gets this test's environment, so a command that begins with a PATH= line changes an
  // inherited, already exported variable and its programs see the new value.
  if (posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ) == 0) {
    if (input) {
      ::close(held[0]);
      // Marks the end as closed, so that the closing loop at the bottom does not close a number
      // that may since belong to another file.
      held[0] = -1;
      // A few KiB at most: the pipe takes them before the program reads.
      EXPECT_EQ(::write(held[1], input->data(), input->size()),
                static_cast<ssize_t>(input->size()));
    }
    // The wait has no time limit: a command without input must end by itself at end of file, and
    // one with input must exit while its input is still open, since the write end is closed after
    // this loop. A program that read on to the end of its input would hang here.
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A death by signal becomes 128 plus the signal number, as shells report it: SIGKILL (9) gives
    // 137, which cannot be mistaken for the 0 of a good run.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (input) {
      // The end of the input: what the program left behind ends itself.
      ::close(held[1]);
      held[1] = -1;
      // Signal 0 delivers nothing and merely asks whether the group still has a process. With 3000
      // rounds of 10 ms the leftovers get about 30 seconds to notice the end of their input. The
      // shell itself was reaped above, so it no longer counts.
      for (int i = 0; i < 3000 && ::kill(-pid, 0) == 0; ++i) ::usleep(10000);
      EXPECT_NE(::kill(-pid, 0), 0) << "a process of the group is left";
    }
  }
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (Result<std::string> out = ReadWholeFile(out_file); out.ok()) run.out = *out;
  if (Result<std::string> err = ReadWholeFile(err_file); err.ok()) run.err = *err;
  return run;
}

// The name goes into the command unquoted, so pass plain program names without spaces or shell
// syntax.
bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The directories of one case: <root>/ml is the ML data directory,
// <root>/other a second file system when `other_mounted`.
struct Dirs {
  std::string root;
  // Set once by the test after it has tried the mount. Setups read it to decide whether to fill
  // the second file system, and rows with needs_other_fs are skipped when it is false.
  bool other_mounted = false;
  std::string ml() const { return root + "/ml"; }
  std::string incoming() const { return root + "/ml/.incoming"; }
  std::string archive() const { return root + "/ml/.archive"; }
  std::string other() const { return root + "/other"; }
};

// The lock a fetch holds, as long as the case runs.
class HeldLocks {
 public:
  ~HeldLocks() { Free(); }
  // An flock belongs to the open file description, so a program that opens the same path itself
  // meets a held lock even though the file is the same. For the same reason a second Hold of one
  // path would block on the first. O_CLOEXEC keeps the started shell from inheriting the
  // descriptor and holding the lock beyond Free.
  void Hold(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644);
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) fds_.push_back(fd);
  }
  // Closing the descriptor releases the lock, as no other copy of it exists. Clearing the list
  // makes a second call harmless: the test frees the locks after each run and the destructor calls
  // this again.
  void Free() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// The access time gets whole seconds and the modification time also the nanoseconds. The time set
// is that of a symbolic link itself, not of what it points to.
void SetMtime(const std::string& path, int64_t seconds, long nanos = 0) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, nanos}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The target is stored as given, so a relative one resolves from the directory of the link:
// Link("it's", ml + "/linked") leads to ml/it's, wherever the test runs.
void Link(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(target, path);
}

// A symbolic link at `path` to <root>/elsewhere, which holds a file that
// must stay where it is.
void LinkElsewhere(const Dirs& d, const std::string& path) {
  WriteTree(d.root, {{"elsewhere/keep", "k"}});
  Link(d.root + "/elsewhere", path);
}

// Names no dataset may be refused for: quotes, line breaks, leading
// dashes and spaces, shell syntax.
const std::vector<std::string> kOddNames = {
    "it's", "x\ny", "-rf", " lead", "trail ", "$(touch canary)", "a\tb", "*", "back\\slash"};

// Each dataset gets a file at its top and one in a subdirectory, both with content made from the
// name, so a snapshot shows when two datasets were mixed up or one was moved in part.
void MakeDatasets(const Dirs& d, const std::vector<std::string>& names) {
  std::map<std::string, std::string> files;
  for (const std::string& n : names) {
    files["ml/" + n + "/d/f"] = "data of " + n;
    files["ml/" + n + "/top"] = n;
  }
  WriteTree(d.root, files);
}

// The rows fill these fields by position, so a new field belongs at the end with a default value.
// Placed between the others it would shift the values of the rows that follow that order. setup
// and command are called once per shell, each time on an emptied directory.
struct Case {
  std::string label;
  std::function<void(const Dirs&, HeldLocks&)> setup;
  std::function<std::string(const Dirs&)> command;
  int status;
  std::vector<std::string> out_has;  // each found in the output
  std::string err_has;               // found in the errors (empty: no errors)
  // Such a row is left out when the second file system could not be mounted, for instance without
  // the rights to mount.
  bool needs_other_fs = false;
  // What of the output the two runs share, when it tells the time.
  std::function<std::string(const std::string&)> timeless = nullptr;
  // The archive batch: also run where no perl is on the PATH, which must
  // give the same records (in any order), status and tree.
  bool also_without_perl = false;
  // The input of a program bound to its caller (RunUnder).
  std::optional<std::string> input = std::nullopt;
  // Checks of the tree after each run.
  std::function<void(const Dirs&, const std::string& label)> check = nullptr;
};

// The archive batch's records ("O name k", "F name message", "L name",
// "U name", "E message"), sorted: the order differs between the program
// that moves many names in one process and the one that moves six at once.
std::vector<std::string> SortedRecords(const std::string& out) {
  // Fields end in a NUL because a name may hold line breaks and spaces. A last field without its
  // NUL still counts and runs to the end of the output.
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    fields.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::string> records;
  // The tag at the start of a record tells its length: three fields for O and F, two for the
  // others. O, it's, 0, L, busy becomes "O|it's|0|" and "L|busy|". Tags are looked for at record
  // starts alone, so a dataset named O is read as a name. A record cut short ends with the last
  // field there is.
  for (size_t i = 0; i < fields.size();) {
    const size_t n = fields[i] == "O" || fields[i] == "F" ? 3 : 2;
    std::string record;
    for (size_t j = i; j < i + n && j < fields.size(); ++j) record += fields[j] + '|';
    records.push_back(record);
    i += n;
  }
  std::sort(records.begin(), records.end());
  return records;
}


// The tree stamp's "<newest change> <bytes> <age>" without its times,
// which the fixture's creation and the clock decide: "<bytes>" and the
// number of fields.
std::string StampBytes(const std::string& out) {
  // For example "1700000000 17 42" becomes "17 of 3 fields". Output with another number of fields
  // is returned whole behind a prefix, so it shows in the failed comparison.
  std::istringstream in(out);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields.size() == 3 ? fields[1] + " of 3 fields" : "not a stamp: " + out;
}

std::vector<Case> Cases() {
  // The row then starts without even the ml directory: a command must make what it needs or cope
  // with its absence.
  const auto none = [](const Dirs&, HeldLocks&) {};
  std::vector<Case> cases;

  // The lock holder.
  const auto lock = [](bool wait, std::optional<double> limit = std::nullopt) {
    // The arguments are captured by value, because the returned function is called long after
    // Cases() has returned.
    return [wait, limit](const Dirs& d) { return LockHolderCommand(d.ml(), "ds", wait, limit); };
  };
  cases.push_back({"lock holder: free lock", none, lock(false), 0, {"locked\n"}, ""});
  cases.push_back(
      {"lock holder: free lock, waiting allowed", none, lock(true, 5.0), 0, {"locked\n"}, ""});
  // Neither ml nor a exists beforehand, so the command has to create the whole chain of parents
  // before it can place its lock file.
  cases.push_back({"lock holder: a missing data directory is made",
                   none,
                   [](const Dirs& d) { return LockHolderCommand(d.ml() + "/a/b", "ds", true); },
                   0,
                   {"locked\n"},
                   ""});
  const auto held = [](const Dirs& d, HeldLocks& locks) {
    fs::create_directories(d.incoming());
    locks.Hold(d.incoming() + "/ds:lock");
  };
  // A lock held by another is an answer and no failure when the caller does not want to wait: exit
  // status 0 with "held". The next row allows a wait of 0.2 seconds, and there running out of time
  // is a failure with status 1. The lock outlasts both, since the test frees it after the command
  // has ended.
  cases.push_back({"lock holder: held, no wait", held, lock(false), 0, {"held\n"}, ""});
  cases.push_back({"lock holder: held, the wait runs out",
                   held,
                   lock(true, 0.2),
                   1,
                   {"waiting\ntimeout\n"},
                   ""});
  cases.push_back({"lock holder: symlinked lock file",
                   [](const Dirs& d, HeldLocks&) {
                     // The link's target exists as an ordinary file, so opening it would succeed.
                     // The refusal must therefore come from a check for the link itself and not
                     // from a failed open.
                     WriteTree(d.root, {{"target", "t"}});
                     Link(d.root + "/target", d.incoming() + "/ds:lock");
                   },
                   lock(true),
                   1,
                   {},
                   "a symbolic link"});
  // A lock file created through this link would appear in elsewhere, which the test compares with
  // its state before the run.
  cases.push_back({"lock holder: symlinked .incoming",
                   [](const Dirs& d, HeldLocks&) { LinkElsewhere(d, d.incoming()); },
                   lock(false),
                   1,
                   {},
                   "not a directory"});
  cases.push_back({"lock holder: odd name",
                   none,
                   [](const Dirs& d) { return LockHolderCommand(d.ml(), "it's\n$(x) *", false); },
                   0,
                   {"locked\n"},
                   ""});

  // The staging preparation.
  const auto prepare = [](bool rsync, std::string name = "ds") {
    return [rsync, name](const Dirs& d) {
      // A plan with a user and a host stands for a copy over rsync, one with both empty for a
      // local copy with cp. The fields go by position: data directory, staging directory, final
      // directory, NAS copy, user, host.
      TransferPlan plan{d.ml(),          d.incoming() + "/" + name, d.ml() + "/" + name,
                        d.root + "/nas", rsync ? "u" : "",          rsync ? "h" : ""};
      return PrepareStagingCommand(plan);
    };
  };
  const auto leftover = [](const Dirs& d, HeldLocks&) {
    WriteTree(d.root, {{"ml/.incoming/ds/old", "o"}, {"ml/.incoming/ds/sub/x", "x"}});
    // A link to / among the leftovers means that clearing the staging directory has to remove the
    // link itself and must not descend through it.
    Link("/", d.incoming() + "/ds/planted");
  };
  cases.push_back({"staging: fresh", none, prepare(false), 0, {}, ""});
  cases.push_back({"staging: odd name", none, prepare(false, "x\n'y' $(z)"), 0, {}, ""});
  cases.push_back({"staging: a copy's leftovers go", leftover, prepare(false), 0, {}, ""});
  cases.push_back({"staging: leftovers stay for rsync", leftover, prepare(true), 0, {}, ""});
  cases.push_back({"staging: symlinked staging directory",
                   [](const Dirs& d, HeldLocks&) { LinkElsewhere(d, d.incoming() + "/ds"); },
                   prepare(false),
                   1,
                   {},
                   "not a directory"});
  cases.push_back({"staging: .incoming is a file",
                   [](const Dirs& d, HeldLocks&) {
                     WriteTree(d.root, {{"ml/.incoming", "f"}});
                   },
                   prepare(true),
                   1,
                   {},
                   "not a directory"});

  // The tree digest.
  const auto tree = [](const Dirs& d, HeldLocks&) {
    std::map<std::string, std::string> files;
    for (const std::string& n : kOddNames) files["nas/ds/" + n + "/f"] = n;
    // An empty file, an empty directory and a symbolic link are the entries that a walk over file
    // contents alone would miss. via-link lets the same tree be reached by a link to its top
    // directory.
    files["nas/ds/empty"] = "";
    WriteTree(d.root, files);
    fs::create_directories(d.root + "/nas/ds/empty dir");
    Link("it's/f", d.root + "/nas/ds/link");
    Link(d.root + "/nas/ds", d.root + "/nas/via-link");
  };
  for (bool checksums : {false, true}) {
    const std::string with = checksums ? " with checksums" : "";
    // Checksum programs name their standard input "-", hence the ending looked for here. The
    // digest itself is not written down: the two shells must agree on it. Because the tree is
    // written anew for each of them, a digest that took in the files' times could differ between
    // the runs.
    cases.push_back(
        {"tree digest" + with,
         tree,
         [checksums](const Dirs& d) { return TreeDigestCommand(d.root + "/nas/ds", checksums); },
         0,
         {"  -\n"},
         ""});
    cases.push_back({"tree digest through a link" + with,
                     tree,
                     [checksums](const Dirs& d) {
                       return TreeDigestCommand(NasCopyPath(d.root + "/nas/via-link"), checksums);
                     },
                     0,
                     {"  -\n"},
                     ""});
  }
  // The newest change and the age depend on when the tree was written and when the command ran, so
  // the two outputs are compared through StampBytes and not as they are.
  cases.push_back({"tree stamp",
                   tree,
                   [](const Dirs& d) { return TreeStampCommand(d.root + "/nas/ds"); },
                   0,
                   {"\n"},
                   "",
                   false,
                   StampBytes});
  cases.push_back(
      {"tree stamp through a link",
       tree,
       [](const Dirs& d) { return TreeStampCommand(NasCopyPath(d.root + "/nas/via-link")); },
       0,
       {"\n"},
       "",
       false,
       StampBytes});
  cases.push_back({"tree stamp: missing tree",
                   none,
                   [](const Dirs& d) { return TreeStampCommand(d.root + "/nas/gone"); },
                   1,
                   {},
                   "gone"});
  cases.push_back({"tree digest: missing tree",
                   none,
                   [](const Dirs& d) { return TreeDigestCommand(d.root + "/nas/gone", true); },
                   1,
                   {},
                   "gone"});

  // The partial-copy listing and removal.
  const auto partial = [](const Dirs& d, HeldLocks&) {
    fs::create_directories(d.incoming() + "/with lock");
    fs::create_directories(d.incoming() + "/x\ny");
    fs::create_directories(d.incoming() + "/-rf");
    WriteTree(d.root, {{"ml/.incoming/with lock/f", "12345"},
                       {"ml/.incoming/with lock:lock", ""},
                       {"ml/.incoming/only:lock", ""},
                       {"ml/.incoming/a file", "f"}});
    Link(d.root, d.incoming() + "/linked");
    // The times come last because creating an entry in a directory changes that directory's
    // modification time. Set earlier, they would be overwritten by the files written above.
    for (const char* n : {"with lock", "x\ny", "-rf", "with lock:lock", "only:lock"}) {
      SetMtime(d.incoming() + "/" + n, 1700000000);
    }
  };
  const auto list = [](const Dirs& d) { return PartialCopiesCommand(d.ml()); };
  // A record begins with the modification time of the directory and then that of its lock file,
  // with "-" where there is no lock file, as for "-rf". The strings with the s suffix keep their
  // closing NUL; as plain literals they would stop before it, and a missing terminator would go
  // unnoticed.
  cases.push_back({"partial copies",
                   partial,
                   list,
                   0,
                   {"1700000000\t1700000000\t", "\t./with lock\0"s, "1700000000\t-\t",
                    "\t./x\ny\0"s, "\t./-rf\0"s},
                   ""});
  cases.push_back({"partial copies: no .incoming", none, list, 0, {}, ""});
  cases.push_back({"partial copies: symlinked .incoming",
                   [](const Dirs& d, HeldLocks&) {
                     fs::create_directories(d.root + "/elsewhere/ds");
                     LinkElsewhere(d, d.incoming());
                   },
                   list,
                   0,
                   {},
                   ""});
  // The two times are those the caller saw in the listing, and nullopt says that it saw no lock
  // file. The rows below expect "removed" when they still match; a time that differs, a link or a
  // missing directory is no error and ends with status 0.
  const auto remove = [](std::string name, int64_t dir_mtime, std::optional<int64_t> lock_mtime) {
    return [=](const Dirs& d) {
      return RemovePartialCopyCommand(d.ml(), name, dir_mtime, lock_mtime);
    };
  };
  cases.push_back({"remove partial copy: unchanged",
                   partial,
                   remove("with lock", 1700000000, 1700000000),
                   0,
                   {"removed\n"},
                   ""});
  cases.push_back({"remove partial copy: odd name, no lock file",
                   partial,
                   remove("x\ny", 1700000000, std::nullopt),
                   0,
                   {"removed\n"},
                   ""});
  // The directory carries 1700000000 and the caller claims 1700000001: one second of difference is
  // enough to leave the copy alone, even though the lock file's time matches.
  cases.push_back({"remove partial copy: changed since the listing",
                   partial,
                   remove("with lock", 1700000001, 1700000000),
                   0,
                   {},
                   ""});
  cases.push_back({"remove partial copy: its lock file changed",
                   partial,
                   remove("with lock", 1700000000, 1600000000),
                   0,
                   {},
                   ""});
  cases.push_back({"remove partial copy: symlinked",
                   partial,
                   remove("linked", 1700000000, std::nullopt),
                   0,
                   {},
                   ""});
  cases.push_back({"remove partial copy: missing",
                   partial,
                   remove("gone", 1700000000, std::nullopt),
                   0,
                   {},
                   ""});

  // The batched sizing.
  const auto sized = [](const Dirs& d, HeldLocks&) {
    MakeDatasets(d, kOddNames);
    WriteTree(d.root, {{"ml/file", "12345"}});
    Link("it's", d.ml() + "/linked");
  };
  // One missing name must not cost the others their sizes: the status is 1, yet "file" is still
  // reported with its 5 bytes. The message of du is expected in the output and the errors must be
  // empty, so the command has to send its errors to its output.
  cases.push_back({"batch size",
                   sized,
                   [](const Dirs& d) {
                     std::vector<std::string> names = kOddNames;
                     names.insert(names.end(), {"file", "missing", "linked"});
                     // Takes the first batch alone, which is enough as long as these few names fit
                     // into one command.
                     return BatchSizeCommands(d.ml(), names)[0].command;
                   },
                   1,
                   {"5\tfile\0"s, "\tx\ny\0"s, "\t-rf\0"s, "du: cannot access"},
                   ""});
  cases.push_back(
      {"batch size: missing directory",
       none,
       [](const Dirs& d) { return BatchSizeCommands(d.root + "/gone", {"a"})[0].command; },
       1,
       {},
       "gone"});

  // The archive file-system check.
  cases.push_back({"archive file system: same, archive missing",
                   none,
                   [](const Dirs& d) {
                     // The command is built after the setup and before the run, so this is still
                     // in time to make the data directory. The archive path is left missing on
                     // purpose: the answer has to come from a path that does not exist yet.
                     fs::create_directories(d.ml());
                     return ArchiveFilesystemCommand(d.ml(), d.archive() + "/deeper");
                   },
                   0,
                   {"same\n"},
                   ""});
  cases.push_back({"archive file system: other",
                   none,
                   [](const Dirs& d) {
                     fs::create_directories(d.ml());
                     return ArchiveFilesystemCommand(d.ml(), d.other() + "/archive");
                   },
                   0,
                   {"other\n"},
                   "",
                   true});

  // The archive batch.
  const auto batch = [](std::string archive_of_root, std::vector<std::string> names,
                        std::optional<Time> listed_at = std::nullopt) {
    // The archive is given relative to the case's root, so that the same names can be sent to the
    // archive beside the data and to one on the second file system. Without listed_at the command
    // is built with no listing time to hold the lock files against.
    return [=](const Dirs& d) {
      return ArchiveBatchCommands(d.ml(), d.root + "/" + archive_of_root, "20240131-235959", names,
                                  listed_at)[0]
          .command;
    };
  };
  std::vector<std::string> mixed = kOddNames;
  mixed.insert(mixed.end(), {"busy", "taken", "gone", "linked-lock"});
  const auto datasets = [held](const Dirs& d, HeldLocks& locks) {
    // "gone" is in the list sent to the command but is not created here, which gives the record
    // for a dataset that vanished.
    std::vector<std::string> names = kOddNames;
    names.insert(names.end(), {"busy", "taken", "linked-lock"});
    MakeDatasets(d, names);
    held(d, locks);
    // An flock stays with the file and not with its name, so after the rename the lock is held on
    // busy:lock. This reuses the setup of the lock holder rows.
    fs::rename(d.incoming() + "/ds:lock", d.incoming() + "/busy:lock");
    // An earlier archive with the same stamp already holds "taken", so the new one must go to
    // another folder and is reported with the number 1 where the others have 0.
    WriteTree(d.root, {{"ml/.archive/20240131-235959/taken/old", "o"}, {"target", "t"}});
    if (d.other_mounted) WriteTree(d.other(), {{"archive/20240131-235959/taken/old", "o"}});
    Link(d.root + "/target", d.incoming() + "/linked-lock:lock");
  };
  // An octal escape takes at most three digits, so \0000 is a NUL followed by the character 0, and
  // \0001 is a NUL followed by 1. Written as \01 the latter would be a single byte of value 1.
  // Before a letter or a sign the short \0 is enough.
  const std::vector<std::string> outcomes = {
      "O\0it's\0000\0"s, "O\0x\ny\0000\0"s,  "O\0-rf\0000\0"s, "O\0$(touch canary)\0000\0"s,
      "L\0busy\0"s,      "O\0taken\0001\0"s, "F\0gone\0"s,     "F\0linked-lock\0refusing to use"s};
  // Single datasets that are locked, missing or refused leave the exit status at 0, as their
  // records tell the story. Status 1 is expected further down, where the archive itself cannot be
  // used and an E record replaces the outcomes.
  cases.push_back({"archive batch", datasets, batch("ml/.archive", mixed), 0, outcomes, "", false,
                   nullptr, true});
  // With perl the batch takes its locks without flock(1).
  cases.push_back({"archive batch: perl and no flock",
                   datasets,
                   [=](const Dirs& d) {
                     // The directory of programs lies beside the case's root and not in it, so
                     // that it is neither part of the compared trees nor emptied by Clear.
                     const std::string bin =
                         PathWithout((fs::path(d.root).parent_path() / "bin-without-flock").string(),
                                     "flock");
                     return "PATH=" + shellQuote(bin) + "\n" + batch("ml/.archive", mixed)(d);
                   },
                   0,
                   outcomes,
                   ""});
  cases.push_back({"archive batch onto another file system", datasets,
                   batch("other/archive", mixed), 0, outcomes, "", true});
  cases.push_back({"archive batch: symlinked archive",
                   [](const Dirs& d, HeldLocks&) {
                     // The setup makes a dataset that could be moved, so the refusal is due to the
                     // linked archive and not to a lack of work.
                     MakeDatasets(d, {"ds"});
                     LinkElsewhere(d, d.archive());
                   },
                   batch("ml/.archive", {"ds"}),
                   1,
                   {"E\0refusing to use "s, ": not a directory\0"s},
                   "",
                   false,
                   nullptr,
                   true});
  cases.push_back({"archive batch: symlinked stamp folder",
                   [](const Dirs& d, HeldLocks&) {
                     MakeDatasets(d, {"ds"});
                     LinkElsewhere(d, d.archive() + "/20240131-235959");
                   },
                   batch("ml/.archive", {"ds"}),
                   1,
                   {"E\0refusing to use "s},
                   "",
                   false,
                   nullptr,
                   true});
  cases.push_back(
      {"archive batch: a fetch since the listing",
       [](const Dirs& d, HeldLocks&) {
         // Within the listing's second the nanoseconds decide.
         MakeDatasets(d, {"fetched", "before", "never", "later", "long ago"});
         for (const char* n : {"fetched", "before", "later", "long ago"}) {
           WriteTree(d.root, {{"ml/.incoming/"s + n + ":lock", ""}});
         }
         // The listing is at .500000000 of this second. This lock is 300 ns later and must count
         // as a fetch since then; cut to microseconds the two times would be equal. The next one
         // is 1000 ns earlier, and its dataset is moved.
         SetMtime(d.incoming() + "/fetched:lock", 1700000000, 500000300);
         SetMtime(d.incoming() + "/before:lock", 1700000000, 499999000);
         // One second later but with fewer nanoseconds than the listing, and the next one long
         // before it but with more. Comparing the nanoseconds without the seconds first would get
         // both wrong. "never" has no lock file and is moved.
         SetMtime(d.incoming() + "/later:lock", 1700000001, 0);
         SetMtime(d.incoming() + "/long ago:lock", 1600000000, 900000000);
       },
       batch("ml/.archive", {"fetched", "before", "never", "later", "long ago"},
             Time::FromUnix(1700000000, 500000000)),
       0,
       {"U\0fetched\0"s, "O\0before\0000\0"s, "O\0never\0000\0"s, "U\0later\0"s,
        "O\0long ago\0000\0"s},
       "",
       false,
       nullptr,
       true});
  // The copy in streams: the file list (read where the copy reads the NAS
  // copy), the directories first, then each stream's shard. The NAS copy
  // is <root>/nas/ds. Over rsync, a remote shell that runs the command
  // here stands in for ssh.
  const auto stream_tree = [](const Dirs& d, HeldLocks&) {
    WriteTree(d.root, {{"nas/ds/it's/x", "12345"},
                       {"nas/ds/-rf/y", "y"},
                       {"nas/ds/x\ny/z", "zz"},
                       {"nas/ds/a b/$(touch canary)", "c"},
                       {"nas/ds/top", "t"},
                       {"ml/.incoming/ds/stale/old", "o"}});
    // Directories without files appear in no file's path, so they reach the copy solely through
    // the list of directories.
    fs::create_directories(d.root + "/nas/ds/empty/inner");
    fs::create_symlink("top", d.root + "/nas/ds/link");
  };
  const auto plan_of = [](const Dirs& d, bool rsync, int64_t port = 22) {
    TransferPlan plan{d.ml(), d.incoming() + "/ds", d.ml() + "/ds", d.root + "/nas/ds",
                      rsync ? "u" : "", rsync ? "h" : ""};
    plan.nas_port = port;
    return plan;
  };
  const auto here_rsh = [](const Dirs& d) {
    const std::string rsh = (fs::path(d.root).parent_path() / "here-rsh").string();
    // Drops the options, where -p and -l take a value with them, then the host, and runs the rest
    // here. Called with -p 2222 -l u h rsync --server, it runs rsync --server. The temporary
    // stream is closed at the end of this statement, so the script is complete before it is made
    // executable and started.
    std::ofstream(rsh) << "#!/bin/sh\n"
                          "while [ $# -gt 0 ]; do\n"
                          "  case $1 in -p | -l) shift 2 ;; -*) shift ;; *) break ;; esac\n"
                          "done\n"
                          "shift\n"
                          "exec sh -c \"$*\"\n";
    fs::permissions(rsh, fs::perms::owner_all);
    return "RSYNC_RSH=" + shellQuote(rsh) + "; export RSYNC_RSH\n";
  };
  const std::vector<std::string> tree_dirs = {"it's", "-rf", "x\ny", "a b", "empty/inner"};
  // The step makes directories and no files, so "top" and "link" must be absent. stale_kept tells
  // what becomes of an earlier attempt's file: the cp row expects it to stay and the rsync row
  // expects it gone. Rows whose setup leaves no such file pass false as well.
  const auto skeleton_made = [tree_dirs](bool stale_kept) {
    return [=](const Dirs& d, const std::string& label) {
      const std::string staging = d.incoming() + "/ds/";
      for (const std::string& dir : tree_dirs) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(staging + dir))) << label << ": " << dir;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(staging + "top"))) << label;
      EXPECT_FALSE(fs::exists(fs::symlink_status(staging + "link"))) << label;
      EXPECT_EQ(fs::exists(staging + "stale/old"), stale_kept) << label;
    };
  };
  // The number is the size in bytes and "d" marks a directory. A symbolic link counts with the
  // length of its target, so "link", which points to "top", has 3.
  cases.push_back({"file list",
                   stream_tree,
                   [](const Dirs& d) { return FileListCommand(d.root + "/nas/ds"); },
                   0,
                   {"5 it's/x\0"s, "1 -rf/y\0"s, "2 x\ny/z\0"s, "3 link\0"s, "1 a b/$(touch canary)\0"s,
                    "d it's\0"s, "d x\ny\0"s, "d empty/inner\0"s, "d a b\0"s},
                   ""});
  // The directory list the caller sends, then what it holds.
  const std::string dirs = "it's\0-rf\0x\ny\0a b\0empty\0empty/inner\0"s;
  // The command is told how many bytes of its input are the list. That is 35 here, while the rows
  // send 39, with "held" behind the list. It must stop after the 35: the input stays open until it
  // exits, so reading on for an end would block.
  const auto skeleton = [=](bool rsync, int64_t port = 22) {
    return [=](const Dirs& d) { return StreamSkeletonCommand(plan_of(d, rsync, port), dirs.size()); };
  };
  // An rsync that fails at once: the step must not reach the NAS.
  const auto no_nas = [](const Dirs&) { return "RSYNC_RSH=false; export RSYNC_RSH\n"s; };
  const auto fresh_tree = [=](const Dirs& d, HeldLocks& locks) {
    stream_tree(d, locks);
    // Staging itself still exists but is empty, so there is nothing of an earlier attempt to
    // remove and no reason to contact the NAS.
    fs::remove_all(d.incoming() + "/ds/stale");
  };
  const auto in_the_way = [=](const Dirs& d, HeldLocks& locks) {
    fresh_tree(d, locks);
    // The NAS has a directory "empty" where staging now holds a file. Over rsync the step
    // complains but must end with status 0 and with empty/inner in place, so the file has to be
    // replaced. With cp it must fail, and its row checks no directories afterwards.
    WriteTree(d.root, {{"ml/.incoming/ds/empty", "a file where the NAS has a directory"}});
  };
  cases.push_back({"stream skeleton: cp", stream_tree, skeleton(false), 0, {}, "", false, nullptr,
                   false, dirs + "held", skeleton_made(true)});
  cases.push_back({"stream skeleton: rsync into an earlier attempt's staging, another port",
                   stream_tree,
                   [=](const Dirs& d) { return here_rsh(d) + skeleton(true, 2222)(d); }, 0, {}, "",
                   false, nullptr, false, dirs + "held", skeleton_made(false)});
  cases.push_back({"stream skeleton: rsync into fresh staging, no NAS asked", fresh_tree,
                   [=](const Dirs& d) { return no_nas(d) + skeleton(true)(d); }, 0, {}, "", false,
                   nullptr, false, dirs + "held", skeleton_made(false)});
  cases.push_back({"stream skeleton: rsync, a file in a directory's way", in_the_way,
                   [=](const Dirs& d) { return here_rsh(d) + skeleton(true)(d); }, 0, {},
                   "File exists", false, nullptr, false, dirs + "held", skeleton_made(false)});
  cases.push_back({"stream skeleton: cp, a file in a directory's way", in_the_way, skeleton(false),
                   123, {}, "File exists", false, nullptr, false, dirs + "held", nullptr});
  // A shard of odd names, a directory among them (copied whole), followed
  // on the input by what the caller holds.
  const std::string shard = "it's/x\0-rf/y\0x\ny/z\0link\0a b\0"s;
  const auto stream_staged = [](const Dirs& d, HeldLocks& locks) {
    // Lays out the directories as the skeleton step would have left them, because the copy of a
    // shard runs after that step.
    fs::create_directories(d.incoming() + "/ds");
    for (const char* dir : {"it's", "-rf", "x\ny", "a b", "empty/inner"}) {
      fs::create_directories(d.incoming() + "/ds/" + dir);
    }
    (void)locks;
  };
  const auto shard_copied = [](const Dirs& d, const std::string& label) {
    const std::string staging = d.incoming() + "/ds/";
    // The last of these files is not named in the shard: it arrives with its directory "a b",
    // which is. "top" is on the NAS and in no entry of the shard, so its presence would mean that
    // a stream copied more than its share.
    for (const char* f : {"it's/x", "-rf/y", "x\ny/z", "a b/$(touch canary)"}) {
      Result<std::string> got = ReadWholeFile(staging + f);
      Result<std::string> want = ReadWholeFile(d.root + "/nas/ds/" + f);
      EXPECT_TRUE(got.ok() && want.ok() && *got == *want) << label << ": " << f;
    }
    EXPECT_TRUE(fs::is_symlink(staging + "link")) << label;
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging + "top"))) << label << ": not in the shard";
  };
  const auto with_staging = [=](const Dirs& d, HeldLocks& locks) {
    stream_tree(d, locks);
    stream_staged(d, locks);
  };
  // The command gets the length of the shard, 28 bytes, and "held" follows it on the input. Those
  // four bytes must not be taken for another name.
  cases.push_back({"stream copy: cp", with_staging,
                   [=](const Dirs& d) { return StreamCopyCommand(plan_of(d, false), shard.size()); },
                   0, {}, "", false, nullptr, false, shard + "held", shard_copied});
  cases.push_back({"stream copy: rsync", with_staging,
                   [=](const Dirs& d) {
                     return here_rsh(d) + StreamCopyCommand(plan_of(d, true), shard.size());
                   },
                   0, {}, "", false, nullptr, false, shard + "held", shard_copied});
  cases.push_back({"stream copy: rsync to another port, uncompressed", with_staging,
                   [=](const Dirs& d) {
                     TransferPlan plan = plan_of(d, true, 2222);
                     plan.compress = false;
                     return here_rsh(d) + StreamCopyCommand(plan, shard.size());
                   },
                   0, {}, "", false, nullptr, false, shard + "held", shard_copied});
  return cases;
}

// Empties the case's directories, keeping the mount point of the second
// file system.
void Clear(const Dirs& d) {
  for (const auto& e : fs::directory_iterator(d.root)) {
    // A mount point cannot be removed while it is mounted, so it is skipped here and emptied
    // below.
    if (e.path() == d.other()) continue;
    fs::remove_all(e.path());
  }
  if (fs::exists(d.other())) {
    for (const auto& e : fs::directory_iterator(d.other())) fs::remove_all(e.path());
  }
}

TEST(RemoteProgramsTest, SameUnderDashAndBash) {
  for (const char* shell : {"dash", "bash"}) {
    if (!OnPath(shell)) GTEST_SKIP() << shell << " is not installed: the table needs both shells";
  }
  TempDir tmp("dm_remote");
  Dirs d{tmp.Sub("case")};
  fs::create_directories(d.root);
  // Mounted once for the whole table. It is declared after tmp and therefore destroyed before the
  // temporary directory around it.
  Tmpfs other(d.other(), "16m");
  d.other_mounted = other.mounted();
  if (!d.other_mounted) {
    std::cerr << "no second file system (" << other.error()
              << "): the cases across file systems are left out\n";
  }
  // The archive batch's cases run a third time, under dash without perl.
  const std::string kWithoutPerl = "dash without perl";
  const std::string no_perl = PathWithout(tmp.Sub("bin-without-perl"), "perl");
  for (const Case& c : Cases()) {
    if (c.needs_other_fs && !d.other_mounted) continue;
    std::map<std::string, ShellRun> runs;
    std::map<std::string, std::map<std::string, std::string>> trees;
    std::vector<std::string> shells = {"/bin/dash", "/bin/bash"};
    if (c.also_without_perl) shells.push_back(kWithoutPerl);
    for (const std::string& shell : shells) {
      // The order matters: the tree is emptied, then set up, and the snapshot of elsewhere is
      // taken before the command can touch it. The locks are local to one run, so none reaches the
      // next.
      Clear(d);
      HeldLocks locks;
      c.setup(d, locks);
      const auto elsewhere = Snapshot(d.root + "/elsewhere");
      std::string command = c.command(d);
      if (shell == kWithoutPerl) command = "PATH=" + shellQuote(no_perl) + "\n" + command;
      runs[shell] =
          RunUnder(shell == kWithoutPerl ? "/bin/dash" : shell, command, tmp.path(), c.input);
      locks.Free();
      if (c.check) c.check(d, c.label + " under " + shell);
      trees[shell] = Snapshot(d.root);
      // A link never led a program out of its directories.
      EXPECT_EQ(Snapshot(d.root + "/elsewhere"), elsewhere) << c.label << " under " << shell;
    }
    // Both runs use dash, so a difference comes from the way the batch is carried out and not from
    // the shell. The records are sorted because their order may differ, while status and tree must
    // be equal as they are.
    if (c.also_without_perl) {
      const ShellRun& plain = runs[kWithoutPerl];
      EXPECT_EQ(SortedRecords(runs["/bin/dash"].out), SortedRecords(plain.out)) << c.label;
      EXPECT_EQ(runs["/bin/dash"].status, plain.status) << c.label << "\nerr: " << plain.err;
      EXPECT_EQ(trees["/bin/dash"], trees[kWithoutPerl]) << c.label;
    }
    const ShellRun& dash = runs["/bin/dash"];
    const ShellRun& bash = runs["/bin/bash"];
    // A shell words its own complaints (a failed cd) its own way: the
    // errors are compared by what they must say.
    if (c.timeless) {
      EXPECT_EQ(c.timeless(dash.out), c.timeless(bash.out)) << c.label;
    } else {
      EXPECT_EQ(dash.out, bash.out) << c.label;
    }
    EXPECT_EQ(dash.status, bash.status)
        << c.label << "\ndash: " << dash.err << "bash: " << bash.err;
    EXPECT_EQ(trees["/bin/dash"], trees["/bin/bash"]) << c.label;
    // Checking dash against the row is enough, as bash was just compared with dash. The errors
    // below are checked for each run, including the one without perl.
    EXPECT_EQ(dash.status, c.status) << c.label << "\nout: " << dash.out << "\nerr: " << dash.err;
    for (const std::string& want : c.out_has) {
      EXPECT_NE(dash.out.find(want), std::string::npos)
          << c.label << ": wants " << want << "\nout: " << dash.out;
    }
    for (const auto& [shell, run] : runs) {
      if (c.err_has.empty()) {
        EXPECT_EQ(run.err, "") << c.label << " under " << shell;
      } else {
        EXPECT_NE(run.err.find(c.err_has), std::string::npos)
            << c.label << " under " << shell << "\nerr: " << run.err;
      }
    }
    // Nothing of a name ever ran as a command.
    for (const std::string& dir : {d.root, d.ml(), d.incoming(), tmp.path(), std::string(".")}) {
      // A name like $(touch canary), if it were expanded, would leave its file in whatever
      // directory the program was in at that moment, so each likely one is looked at, the test's
      // own included.
      EXPECT_FALSE(fs::exists(dir + "/canary")) << c.label << " in " << dir;
    }
  }
}

// shellcheck, as sh, on every program file and on commands built from
// them (values and function files set before the program).
TEST(RemoteProgramsTest, ShellcheckPasses) {
  if (!OnPath("shellcheck")) {
    GTEST_SKIP() << "shellcheck is not installed (Debian package shellcheck): the remote "
                    "programs were not checked";
  }
  const char* source = std::getenv("DM_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "DM_SOURCE_DIR not set";
  TempDir tmp("dm_shellcheck");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(std::string(source) + "/src/core/remote")) {
    if (e.path().extension() == ".sh") files.push_back(e.path().string());
  }
  // Keeps the test from passing on an empty or wrong directory, where there would be nothing to
  // complain about.
  ASSERT_GE(files.size(), 8u);
  // Files up to this index are programs as they stand in the source and those after it are built
  // commands. The loop below uses the border to choose the options.
  const size_t program_files = files.size();
  // The blank and the quote in the path force the builders to quote their values. Nothing is run
  // or created there, as the commands are just written to files and read by shellcheck.
  Dirs d{"/ml data/it's"};
  TransferPlan plan{d.ml(), d.incoming() + "/ds", d.ml() + "/ds", "/nas/ds", "u", "h"};
  plan.nas_port = 2222;
  // With user and host empty the stream commands take their cp form, so both forms are checked.
  const TransferPlan local_plan{d.ml(), d.incoming() + "/ds", d.ml() + "/ds", "/nas/ds", "", ""};
  const std::vector<std::string> built = {
      LockHolderCommand(d.ml(), "x'y", true, 3.0),
      PrepareStagingCommand(plan),
      TreeDigestCommand("/nas/x", true),
      TreeStampCommand("/nas/x"),
      PartialCopiesCommand(d.ml()),
      RemovePartialCopyCommand(d.ml(), "a b", 1, 2),
      BatchSizeCommands(d.ml(), {"a", "-x"})[0].command,
      ArchiveFilesystemCommand(d.ml(), d.archive()),
      ArchiveBatchCommands(d.ml(), d.archive(), "20240131-235959", {"a", "b"},
                           Time::FromUnix(1, 2))[0]
          .command,
      FileListCommand("/nas/it's"),
      StreamSkeletonCommand(plan, 12),
      StreamCopyCommand(plan, 12),
      StreamSkeletonCommand(local_plan, 12),
      StreamCopyCommand(local_plan, 12),
  };
  for (size_t i = 0; i < built.size(); ++i) {
    const std::string path = tmp.path() + "/built-" + std::to_string(i) + ".sh";
    std::ofstream(path) << built[i];
    files.push_back(path);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // A built command's values are single-quoted on purpose (the perl
    // program among them holds many a $): SC2016 is no finding there.
    const std::string only_program = i < program_files ? "" : "--exclude=SC2016 ";
    // The built commands have no line naming their shell, so the dialect is given. The errors join
    // the output so that a failure prints the findings, and exec hands shellcheck's own exit
    // status to the check.
    const ShellRun r = RunUnder(
        "/bin/sh", "exec shellcheck --shell=sh " + only_program + shellQuote(files[i]) + " 2>&1",
        tmp.path());
    EXPECT_EQ(r.status, 0) << files[i] << "\n" << r.out;
  }
}

// The perl program the archive batch runs compiles, warnings on.
TEST(RemoteProgramsTest, PerlProgramsCompile) {
  if (!OnPath("perl")) GTEST_SKIP() << "perl is not installed: its programs were not checked";
  const char* source = std::getenv("DM_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "DM_SOURCE_DIR not set";
  TempDir tmp("dm_perlcheck");
  size_t checked = 0;
  for (const auto& e : fs::directory_iterator(std::string(source) + "/src/core/remote")) {
    if (e.path().extension() != ".pl") continue;
    ++checked;
    // The option -c compiles the program without running its main part, and -w adds warnings to
    // the output that is printed when the status is not 0.
    const ShellRun r =
        RunUnder("/bin/sh", "exec perl -wc " + shellQuote(e.path().string()) + " 2>&1", tmp.path());
    EXPECT_EQ(r.status, 0) << e.path() << "\n" << r.out;
  }
  // Without this a renamed or moved perl program would leave the loop with nothing to do and the
  // test would still pass.
  EXPECT_GE(checked, 1u);
}

}  // namespace
}  // namespace dm
