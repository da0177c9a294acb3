// The shell command lines the DataManager sends to the ML server and the
// NAS. Every value is one shellQuote'd word; literal characters such as
// "@", ":" and a trailing "/" stay outside the quotes and join the quoted
// parts into one shell word. A program longer than a line is a file of its
// own under core/remote/ (its inputs, output and exit statuses in its
// opening comment), sent with its values set before it (RemoteProgram).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "core/remote_program.h"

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

// The holder of a dataset lock (remote/lock_holder.sh): it creates
// <ml_data_dir> and makes its .incoming a directory of its own (a symbolic
// link or a file there fails it, printing "refusing to use <dir>: not a
// directory"), opens the lock file (refusing a symbolic link) and
// takes an exclusive flock(1) on it, then prints a line "locked" and reads
// its standard input until end of file, holding the lock as long as it
// lives. Run with ExecOptions::hold_input, the kernel frees the lock when
// the caller ends the call, its connection drops or it dies. Without
// `wait` it prints "held" and exits 0 when another holds the lock; with
// `wait` it prints "waiting", waits (at most `wait_seconds` when given)
// and prints "timeout" and fails when the time runs out; once it holds
// the lock it also touches the lock file, whose mtime so tells when the
// dataset's last fetch attempt began.
std::string LockHolderCommand(std::string_view ml_data_dir, std::string_view name, bool wait,
                              std::optional<double> wait_seconds = std::nullopt);
inline constexpr std::string_view kLockLockedLine = "locked";
inline constexpr std::string_view kLockHeldLine = "held";
inline constexpr std::string_view kLockWaitingLine = "waiting";
inline constexpr std::string_view kLockTimeoutLine = "timeout";

// Touches the lock file of `name` (never creating it): run by a fetch that
// found the dataset present, after it recorded its hold and before it
// lets the lock go, so that a cleanup already under way sees the fetch
// (ArchiveBatchCommands).
std::string FetchedMarkCommand(std::string_view ml_data_dir, std::string_view name);
// Prints the host's clock as "<seconds since 1970>.<nanoseconds>".
std::string ClockCommand();
// Reads what ClockCommand printed.
Result<Time> ParseClockOutput(std::string_view output);

// Lists the partial copies under .incoming (remote/partial_copies.sh) (nothing when it is missing or
// not a directory of its own): per staging directory one record
// "<dir mtime>\t<lock mtime or ->\t<bytes>\t./<name>\0", the lock mtime
// being that of its lock file when there is one.
std::string PartialCopiesCommand(std::string_view ml_data_dir);

// Removes the staging directory of `name` and prints "removed"
// (remote/remove_partial_copy.sh), but only
// while it is a directory of its own whose mtime (and its lock file's,
// when `lock_mtime` is given) is still what the listing saw; prints nothing
// otherwise.
std::string RemovePartialCopyCommand(std::string_view ml_data_dir, std::string_view name,
                                     int64_t dir_mtime, std::optional<int64_t> lock_mtime);

std::string MkdirCommand(std::string_view dir);
// Every entry of `dir` whose name does not begin with a dot, each name
// followed by a NUL byte, in directory order (a name may hold any byte but
// NUL and "/"). Fails when `dir` cannot be read.
std::string ListCommand(std::string_view dir);
// The names in ListCommand's output, sorted byte by byte.
std::vector<std::string> SplitNulListing(std::string_view output);
std::string DirExistsCommand(std::string_view path);
std::string DuCommand(std::string_view path);
std::string MtimeCommand(std::string_view path);
std::string DiskFreeCommand(std::string_view dir);
// Prints "other" (remote/archive_filesystem.sh) when the archive directory (or, while it does not exist,
// its nearest existing parent) lies on another file system than the ML
// data directory, else "same".
std::string ArchiveFilesystemCommand(std::string_view ml_data_dir, std::string_view archive_dir);

// Archiving many datasets of one directory in one command
// (remote/archive_batch.sh, the names its positional parameters). Each dataset
// named moves from <ml_data_dir>/<name> to <archive_dir>/<stamp>/<name>,
// or, when that name is already taken there, to the first
// <archive_dir>/<stamp>.<k>/<name> (k = 1, 2, ...) that is free, so an
// archive never lands inside another. Each dataset moves under its lock
// (the file DatasetLockPath names, flock'ed as DatasetLock does); one whose
// lock is held is left alone and reported so. The archive directory and
// every folder the command uses must be real directories: a symbolic link
// or a file in their place fails the whole command before anything moves.
// On one file system a dataset moves by rename. Across file systems it is
// copied into <archive_dir>/.incoming/<name>, renamed into place there,
// then renamed away to <ml_data_dir>/.incoming/.leaving-<pid>/<name> (the
// command's own folder, removed at its end) and removed there, so neither
// end ever shows a part of it; an interrupted copy leaves only the hidden
// staging copy, which the next archive of that name replaces.
// With `listed_at` (the ML server's clock, taken before the datasets and
// their holders were read) a dataset whose lock file a fetch touched since
// then (on taking the lock, or on finding it present: FetchedMarkCommand)
// is left alone and reported so: its job may hold it though the listing
// said otherwise. A lock file the command itself creates was never
// touched.
// Names are spread over at least `min_batches` commands (when there are
// that many) of at most `max_command_bytes` each.
using ArchiveBatchCommand = ProgramBatch;
std::vector<ArchiveBatchCommand> ArchiveBatchCommands(
    std::string_view ml_data_dir, std::string_view archive_dir, std::string_view stamp,
    const std::vector<std::string>& names, std::optional<Time> listed_at = {},
    size_t min_batches = 1, size_t max_command_bytes = 120 * 1024);
// What one batch command reported for each of its names: moved into the
// folder <stamp> or <stamp>.<k> (`folder`), or not moved with `error`
// (`locked` when its lock was held, `fetched` when a fetch found it
// present since the listing).
struct ArchiveOutcome {
  bool moved = false;
  bool locked = false;
  bool fetched = false;
  std::string folder;
  std::string error;
};
// Reads a batch command's output. `status` is the command's own result: a
// name the output says nothing about fails with the command's error (or
// "not reported" when the command succeeded).
std::vector<ArchiveOutcome> ParseArchiveOutput(std::string_view output, const Status& status,
                                               std::string_view stamp,
                                               const std::vector<std::string>& names);

// The copy of one dataset onto the ML server, in steps that each run as a
// command of their own while the fetch holds the dataset's lock: prepare
// the staging directory, copy into it, verify it against the NAS copy,
// rename it to `ml_path`. Only the rename puts anything at the dataset
// path, so a copy whose caller is gone can at most finish into staging.
struct TransferPlan {
  std::string ml_data_dir;
  std::string staging;  // ml_data_dir/.incoming/<name>
  std::string ml_path;  // ml_data_dir/<name>
  std::string nas_path;
  std::string nas_user;  // both non-empty: rsync pull; else local cp -r
  std::string nas_host;
  // The NAS's SSH port. Another port than 22 is added to the pull's remote
  // shell: the ML server's own RSYNC_RSH (or plain ssh) followed by
  // "-p <port>", so a command and options set there are kept.
  int64_t nas_port = 22;
  // rsync flags: -z (compression), and --progress (per-file progress
  // lines, worth reading only when a progress display is shown).
  bool compress = true;
  bool progress = true;
};
bool UsesRsync(const TransferPlan& plan);

// "<nas_path>/.": the dataset as the copy reads it, through a symbolic
// link to its directory, for sizing it the way it will be copied.
std::string NasCopyPath(std::string_view nas_path);

// Prints the bytes under `staging` ("du -sb"), or 0 when it is missing or
// not a directory of its own.
std::string StagedBytesCommand(std::string_view staging);

// Makes .incoming and the staging directory directories of their own
// (remote/prepare_staging.sh: a symbolic link or a file in their place
// fails the fetch, nothing written). Without rsync, whose copy rewrites every file
// anyway, it also empties a staging directory an earlier attempt left, so
// nothing of it (files since removed on the NAS, planted links) survives.
std::string PrepareStagingCommand(const TransferPlan& plan);

// The rsync option that reaches the NAS on `plan.nas_port` ("" for port 22
// or a local copy): -e "${RSYNC_RSH:-ssh} -p <port>", expanded by the ML
// server's shell.
std::string RsyncRemoteShellOption(const TransferPlan& plan);
// The rsync source: "<nas_user>@<nas_host>:<nas_path>/" (its directory
// followed when a link), or "<nas_path>/" for a local copy.
std::string RsyncSource(const TransferPlan& plan);

// The copy into the staging directory, bound to its caller
// (BoundToCallerCommand; run it with ExecOptions::hold_input): an rsync
// pull (rsync -av, with -z and --progress as the plan says) with --delete,
// which also removes what the NAS copy lacks (a killed rsync's temporary
// files among them), or cp -r of "<nas_path>/." (which,
// like the rsync source "<nas_path>/", follows a symbolic link to the
// dataset directory).
std::string TransferCommand(const TransferPlan& plan);

// Prints the MD5 digest ("<hex>  -") of the tree under `dir` (entered
// through a link; remote/tree_digest.sh):
// the sorted list of its paths with their types, the sizes of its files
// and the targets of its links, and with `checksums` the MD5 of every
// file's content. Directory sizes, which differ between file systems, and
// times are left out. Equal trees on two hosts print the same digest.
std::string TreeDigestCommand(std::string_view dir, bool checksums);

// Prints "<newest change> <bytes> <age>" of the tree under `dir` (entered
// through a link): the latest modification or status-change time (seconds
// since 1970, to the microsecond) of any entry in it, the directory itself
// included, the sum of the sizes find reports, and the seconds from that
// change to the host's clock now. Any write, rename, removal or time reset
// inside the tree moves the first; the first two are the stamp a cached
// digest of the tree is kept under.
std::string TreeStampCommand(std::string_view dir);

// A dataset version: what TreeDigestCommand printed, marked with what it
// covers ("files:<md5>" for the file list and sizes, "contents:<md5>" with
// checksums), so digests of the two kinds never compare equal. Empty when
// the output holds no digest.
std::string VersionOfDigest(std::string_view output, bool checksums);

// An rsync dry run on the ML server that prints one line
// "<kVerifyDiffPrefix><itemized change> <path>" for every path where the
// staged tree and the NAS copy differ: missing, extra, of another type or
// size, and with `checksums` of other content. Equal trees print no such
// line.
std::string VerifyStagingCommand(const TransferPlan& plan, bool checksums);
inline constexpr std::string_view kVerifyDiffPrefix = "differs: ";

// Renames the staging directory to `ml_path`, refusing ("<ml_path> already
// exists") when anything stands there (mv -T would replace an empty
// directory or a link).
std::string RenameIntoPlaceCommand(const TransferPlan& plan);

// `command`, with a watcher beside it that reads the caller's held input
// (ExecOptions::hold_input) and kills the command's whole process group
// when that input ends: when the caller's call ends, its connection drops
// or it dies. The command itself reads an empty input. Only for executors
// that run each command in a process group of its own (both do: the local
// one spawns it so, sshd starts each session's command in a new session).
std::string BoundToCallerCommand(std::string_view command);

// Sizing many entries of one directory with one du (remote/batch_size.sh,
// the names its positional parameters): "cd <dir> && du -sb0 -- <name>..." prints one "<bytes>\t<name>" record, NUL-terminated, per
// entry it reached, in argument order, with unbuffered output and its
// complaints in the same stream, so a complaint stands before the record of
// the entry it concerns. Names are packed into commands of at most
// `max_command_bytes` (a remote shell gets the command as one argument,
// limited to 128 KiB), and spread over at least `min_batches` commands
// when there are that many names. Each entry gets what "du -sb
// <dir>/<name>" reports on its own, except that a file hard-linked into two
// entries of one command counts for the first only.
using BatchSizeCommand = ProgramBatch;
std::vector<BatchSizeCommand> BatchSizeCommands(std::string_view dir,
                                                const std::vector<std::string>& names,
                                                size_t min_batches = 1,
                                                size_t max_command_bytes = 120 * 1024);
// The size of each of `names` (the ones one batch command covered) from
// that command's output; nullopt where du printed no record for it (or a
// byte count below zero) or complained right before its record (an
// unreadable part: GetFileSize fails). A complaint before a missing record
// is the missing entry's.
std::vector<std::optional<int64_t>> ParseBatchSizeOutput(std::string_view output,
                                                         const std::vector<std::string>& names);

// Reads a decimal integer at the start of `text` after trimming white
// space around it: an optional sign, then digits; what follows is ignored.
// Fails with "EOF" on empty text, "expected integer" when no digit comes,
// and "integer overflow" past 64 bits.
Result<int64_t> ParseLeadingInt(std::string_view text);

std::string TrimSpace(std::string_view text);

}  // namespace dm
