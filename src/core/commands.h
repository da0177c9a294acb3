// The shell command lines the DataManager sends to the ML server and the
// NAS. Every value is one shellQuote'd word; literal characters such as
// "@", ":" and a trailing "/" stay outside the quotes and join the quoted
// parts into one shell word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dm {

// The hidden folder inside the ML data directory that holds copies in
// progress; a copy becomes the dataset only by one rename once complete.
inline constexpr std::string_view kStagingDirName = ".incoming";
// The hidden folder inside the ML data directory that holds archives.
inline constexpr std::string_view kArchiveDirName = ".archive";

// <ml_data_dir>/.incoming, <ml_data_dir>/.incoming/<name> (the staging
// directory of one dataset) and <ml_data_dir>/.incoming/<name>:lock (its
// lock file; ":" never occurs in a dataset name, so no staging directory
// can stand in its place). Lock files stay: removing one while another
// process waits on it would let two owners in.
std::string IncomingDir(std::string_view ml_data_dir);
std::string StagingPath(std::string_view ml_data_dir, std::string_view name);
std::string DatasetLockPath(std::string_view ml_data_dir, std::string_view name);

// A compound command that makes `dir` (whose parent exists) a directory of
// its own: it creates it when missing and fails, printing "refusing to use
// <dir>: not a directory", when a symbolic link or anything but a
// directory stands there. Joins other commands with "&&".
std::string RealDirCommand(std::string_view dir);

// The holder of a dataset lock: it creates <ml_data_dir> and its .incoming
// (as RealDirCommand), opens the lock file (refusing a symbolic link) and
// takes an exclusive flock(1) on it, then prints a line "locked" and reads
// its standard input until end of file, holding the lock as long as it
// lives. Run with ExecOptions::hold_input, the kernel frees the lock when
// the caller ends the call, its connection drops or it dies. Without
// `wait` it prints "held" and exits 0 when another holds the lock; with
// `wait` it prints "waiting", waits (at most `wait_seconds` when given)
// and prints "timeout" and fails when the time runs out.
std::string LockHolderCommand(std::string_view ml_data_dir, std::string_view name, bool wait,
                              std::optional<double> wait_seconds = std::nullopt);
inline constexpr std::string_view kLockLockedLine = "locked";
inline constexpr std::string_view kLockHeldLine = "held";
inline constexpr std::string_view kLockWaitingLine = "waiting";
inline constexpr std::string_view kLockTimeoutLine = "timeout";

std::string MkdirCommand(std::string_view dir);
std::string ListCommand(std::string_view dir);
std::string DirExistsCommand(std::string_view path);
std::string DuCommand(std::string_view path);
std::string MtimeCommand(std::string_view path);
std::string DiskFreeCommand(std::string_view dir);
std::string ArchiveCommand(std::string_view archive_root, std::string_view src,
                           std::string_view dst);

// The copy of one dataset onto the ML server. The copy lands in `staging`
// and only a complete copy is renamed to `ml_path` (mv -T never nests it in
// a directory that appeared meanwhile). A later run resumes into the same
// staging directory.
struct TransferPlan {
  std::string ml_data_dir;
  std::string staging;  // ml_data_dir/.incoming/<name>
  std::string ml_path;  // ml_data_dir/<name>
  std::string nas_path;
  std::string nas_user;  // both non-empty: rsync pull; else local cp -r
  std::string nas_host;
};
bool UsesRsync(const TransferPlan& plan);
std::string TransferCommand(const TransferPlan& plan);

// Sizing many entries of one directory with one du: "cd <dir> && du -sb --
// <name>..." prints one "<bytes>\t<name>" line per entry it could measure,
// in argument order, and nothing for one it could not. Names are packed
// into commands of at most `max_command_bytes` (a remote shell gets the
// command as one argument, limited to 128 KiB). Each entry gets what
// "du -sb <dir>/<name>" reports on its own, except that a file hard-linked
// into two of the entries counts for the first only.
struct BatchSizeCommand {
  std::string command;
  size_t first = 0;  // index of the first name it sizes
  size_t count = 0;  // number of names it sizes
};
std::vector<BatchSizeCommand> BatchSizeCommands(std::string_view dir,
                                                const std::vector<std::string>& names,
                                                size_t max_command_bytes = 120 * 1024);
// The size of each of `names` (the ones one batch command covered) from
// that command's output; nullopt where du printed nothing for it (or a
// byte count below zero).
std::vector<std::optional<int64_t>> ParseBatchSizeOutput(std::string_view output,
                                                         const std::vector<std::string>& names);

// Reads a decimal integer at the start of `text` after trimming white
// space around it: an optional sign, then digits; what follows is ignored.
// Fails with "EOF" on empty text, "expected integer" when no digit comes,
// and "integer overflow" past 64 bits.
Result<int64_t> ParseLeadingInt(std::string_view text);

std::string TrimSpace(std::string_view text);

}  // namespace dm
