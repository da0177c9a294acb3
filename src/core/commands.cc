/*
 * Builds the shell command lines for listing, fetching, measuring and archiving datasets, and
 * turns what they print back into values. Nothing here runs a command or keeps state: each builder
 * returns text for the caller to execute, and the matching parser takes the output afterwards.
 * Short commands are put together here with shellQuote around paths, while longer ones pass named
 * values to programs through RemoteProgram. A fetch works in a staging directory under the data
 * directory: prepare it, copy into it, compare it with the source, then rename it into place. The
 * batch parsers return one result per requested name, in the order of the names, so callers can
 * pair them by index.
 */
#include "core/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/path.h"
#include "common/printf.h"
#include "common/shell_quote.h"
#include "core/remote/programs.h"
#include "core/remote_program.h"

namespace dm {

namespace {

// The cast matters because std::isspace is undefined for negative values, which a plain char
// holding a non-ASCII byte may have.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string IncomingDir(std::string_view ml_data_dir) {
  return JoinPath(ml_data_dir, kStagingDirName);
}

std::string StagingPath(std::string_view ml_data_dir, std::string_view name) {
  return JoinPath(IncomingDir(ml_data_dir), name);
}

// The lock file is a sibling of the staged copy, not inside it, so renaming or removing the
// staging directory leaves the lock where it is.
std::string DatasetLockPath(std::string_view ml_data_dir, std::string_view name) {
  return StagingPath(ml_data_dir, name) + ":lock";
}

std::string LockHolderCommand(std::string_view ml_data_dir, std::string_view name, bool wait,
                              std::optional<double> wait_seconds) {
  const std::string incoming = IncomingDir(ml_data_dir);
  const std::string lock = DatasetLockPath(ml_data_dir, name);
  // An empty limit means none was given, either because the caller does not wait or because it
  // waits without a bound. A negative wait becomes "0.000", which stays distinct from the empty
  // text.
  const std::string limit =
      wait && wait_seconds ? Sprintf("%.3f", std::max(0.0, *wait_seconds)) : std::string();
  return RemoteProgram({{"ml_data_dir", ml_data_dir},
                        {"incoming_dir", incoming},
                        {"lock_file", lock},
                        {"wait_for_lock", wait ? "yes" : "no"},
                        {"wait_seconds", limit}},
                       {remote::kRealDirProgram, remote::kLockHolderProgram});
}

// With -c, touch creates nothing, so a missing lock file stays missing. The fresh modification
// time is the mark that the cleanup's listed_at is meant to be compared with.
std::string FetchedMarkCommand(std::string_view ml_data_dir, std::string_view name) {
  return "touch -c -- " + shellQuote(DatasetLockPath(ml_data_dir, name));
}

std::string ClockCommand() { return "date +%s.%N"; }

Result<Time> ParseClockOutput(std::string_view output) {
  const std::string text = TrimSpace(output);
  const size_t dot = text.find('.');
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // At most 18 digits of seconds keep std::stoll from overflowing, and exactly nine digits of
  // fraction let it be read directly as nanoseconds. "1700000000.000000005" gives 5 ns, while
  // "1700000000.5" is refused because its 5 would be misread as 5 ns instead of half a second.
  if (dot == std::string::npos || dot > 18 || !digits(std::string_view(text).substr(0, dot)) ||
      text.size() - dot - 1 != 9 || !digits(std::string_view(text).substr(dot + 1))) {
    return Errorf("unexpected clock output %q", text);
  }
  return Time::FromUnix(std::stoll(text.substr(0, dot)), std::stoll(text.substr(dot + 1)));
}

std::string PartialCopiesCommand(std::string_view ml_data_dir) {
  return RemoteProgram({{"incoming_dir", IncomingDir(ml_data_dir)}},
                       {remote::kPartialCopiesProgram});
}

// Both modification times are those the caller saw earlier. A copy without a lock file sends an
// empty lock_mtime, which cannot be confused with a time of 0.
std::string RemovePartialCopyCommand(std::string_view ml_data_dir, std::string_view name,
                                     int64_t dir_mtime, std::optional<int64_t> lock_mtime) {
  return RemoteProgram({{"staging_dir", StagingPath(ml_data_dir, name)},
                        {"dir_mtime", std::to_string(dir_mtime)},
                        {"lock_file", DatasetLockPath(ml_data_dir, name)},
                        {"lock_mtime", lock_mtime ? std::to_string(*lock_mtime) : std::string()}},
                       {remote::kRemovePartialCopyProgram});
}

std::string MkdirCommand(std::string_view dir) { return "mkdir -p " + shellQuote(dir); }

// -H follows dir itself when it is a symbolic link, but not links among its entries. Hidden
// entries are left out, and names end in NUL because a file name may contain a line break. Error
// text is discarded, so a failure shows in the exit status and not in the output.
std::string ListCommand(std::string_view dir) {
  return "find -H " + shellQuote(dir) +
         " -mindepth 1 -maxdepth 1 ! -name '.*' -printf '%f\\0' 2>/dev/null";
}

std::vector<std::string> SplitNulListing(std::string_view output) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    // Empty fields are dropped, but a last name without its NUL is kept, unlike in
    // ParseArchiveOutput.
    if (end > pos) names.emplace_back(output.substr(pos, end - pos));
    pos = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A missing directory gives no output and a nonzero status, so callers must not take that status
// alone for a failure to run the command.
std::string DirExistsCommand(std::string_view path) {
  return "test -d " + shellQuote(path) + " && echo 'exists'";
}

// A pipeline normally reports the status of its last command, here cut. When du prints nothing,
// the output is empty and ParseLeadingInt answers it with an error instead of a size of 0.
std::string DuCommand(std::string_view path) { return "du -sb " + shellQuote(path) + " | cut -f1"; }

std::string MtimeCommand(std::string_view path) { return "stat -c %Y " + shellQuote(path); }

std::string DiskFreeCommand(std::string_view dir) {
  return "df -k " + shellQuote(dir) + " | tail -1 | awk '{print $4}'";
}

std::string ArchiveFilesystemCommand(std::string_view ml_data_dir, std::string_view archive_dir) {
  return RemoteProgram({{"ml_data_dir", ml_data_dir}, {"archive_dir", archive_dir}},
                       {remote::kArchiveFilesystemProgram});
}

// On one file system, where the host has perl, archive_mover.pl (sent as
// the program's value archive_mover) locks and moves all the names of a
// command in one process; without perl the shell program does, with the
// same outcomes.
std::vector<ArchiveBatchCommand> ArchiveBatchCommands(
    std::string_view ml_data_dir, std::string_view archive_dir, std::string_view stamp,
    const std::vector<std::string>& names, std::optional<Time> listed_at, size_t min_batches,
    size_t max_command_bytes) {
  // The nanoseconds are padded to nine digits, since 5 ns after second 100 must read as
  // 100.000000005 and not as 100.5. Without a clock reading the value is empty.
  const std::string listed =
      listed_at ? fmt::format("{}.{:09}", listed_at->UnixSeconds(), listed_at->Nanos())
                : std::string();
  const std::string program = RemoteProgram({{"archive_mover", remote::kArchiveMoverProgram},
                                             {"ml_data_dir", ml_data_dir},
                                             {"archive_dir", archive_dir},
                                             {"stamp", stamp},
                                             {"listed_at", listed}},
                                            {remote::kArchiveBatchProgram});
  return ProgramBatches(program, names, min_batches, max_command_bytes);
}

// The output is a run of NUL-ended fields forming records: E with a message, L or U with a name, O
// or F with a name and a detail. Names must be distinct, because a record is credited to the first
// match, and records for names not asked about are ignored.
std::vector<ArchiveOutcome> ParseArchiveOutput(std::string_view output, const Status& status,
                                               std::string_view stamp,
                                               const std::vector<std::string>& names) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) break;  // a field cut short is no field
    fields.push_back(output.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<ArchiveOutcome> out(names.size());
  std::vector<bool> told(names.size(), false);
  std::string batch_error;
  // The index advances by whole records, so a dataset that happens to be called "L" or "E" is
  // consumed as a name and not taken for a tag.
  for (size_t i = 0; i < fields.size();) {
    if (fields[i] == "E" && i + 1 < fields.size()) {
      batch_error = std::string(fields[i + 1]);
      i += 2;
      continue;
    }
    if ((fields[i] == "L" || fields[i] == "U") && i + 1 < fields.size()) {
      auto it = std::find(names.begin(), names.end(), fields[i + 1]);
      if (it != names.end()) {
        const size_t k = static_cast<size_t>(it - names.begin());
        told[k] = true;
        if (fields[i] == "L") {
          out[k].locked = true;
          out[k].error = "dataset is locked";
        } else {
          out[k].fetched = true;
          out[k].error = "dataset was fetched during the cleanup";
        }
      }
      i += 2;
      continue;
    }
    if ((fields[i] == "O" || fields[i] == "F") && i + 2 < fields.size()) {
      const bool moved = fields[i] == "O";
      auto it = std::find(names.begin(), names.end(), fields[i + 1]);
      if (it != names.end()) {
        const size_t k = static_cast<size_t>(it - names.begin());
        ArchiveOutcome& o = out[k];
        told[k] = true;
        o.moved = moved;
        if (moved) {
          o.folder = std::string(stamp);
          // The detail of a moved dataset is a folder suffix, with "0" standing for none. For the
          // stamp 20240102-030405, "0" gives that folder and "2" gives 20240102-030405.2.
          if (fields[i + 2] != "0") o.folder += "." + std::string(fields[i + 2]);
        } else {
          o.error = TrimSpace(fields[i + 2]);
        }
      }
      i += 3;
      continue;
    }
    // An unknown field, or a tag whose record was cut short, is stepped over singly so that
    // reading can pick up at the next tag.
    ++i;
  }
  // A name without a record counts as not moved, and its error is the most specific one available:
  // the batch's own message, then the command's failure, then "not reported" if the command
  // claimed success.
  for (size_t k = 0; k < names.size(); ++k) {
    if (told[k]) continue;
    out[k].error = !batch_error.empty() ? batch_error
                   : status.ok()        ? std::string("not reported")
                                        : status.error().message();
  }
  return out;
}

// Both host and user are needed for a remote copy. With either one empty, the NAS path is treated
// as a local directory.
bool UsesRsync(const TransferPlan& plan) {
  return !plan.nas_host.empty() && !plan.nas_user.empty();
}

// The trailing "/." makes cp -r copy the directory's contents, hidden entries included, instead of
// creating the directory inside the target.
std::string NasCopyPath(std::string_view nas_path) { return std::string(nas_path) + "/."; }

// A symbolic link in place of the staging directory counts as 0 bytes, as does a missing one.
std::string StagedBytesCommand(std::string_view staging) {
  const std::string q = shellQuote(staging);
  return "if [ -d " + q + " ] && [ ! -L " + q + " ]; then du -sb " + q +
         " | cut -f1; else echo 0; fi";
}

// rsync can continue from a partial copy and its --delete clears leftovers, so staging is kept for
// it. cp -r removes nothing, so stale files would survive unless staging starts empty.
std::string PrepareStagingCommand(const TransferPlan& plan) {
  return RemoteProgram({{"ml_data_dir", plan.ml_data_dir},
                        {"incoming_dir", IncomingDir(plan.ml_data_dir)},
                        {"staging_dir", plan.staging},
                        {"empty_staging", UsesRsync(plan) ? "no" : "yes"}},
                       {remote::kRealDirProgram, remote::kPrepareStagingProgram});
}

// The trailing slash tells rsync to take the contents of the directory and not the directory
// itself.
std::string RsyncSource(const TransferPlan& plan) {
  if (!UsesRsync(plan)) return shellQuote(plan.nas_path) + "/";
  return shellQuote(plan.nas_user) + "@" + shellQuote(plan.nas_host) + ":" +
         shellQuote(plan.nas_path) + "/";
}

// The result ends in a space because callers paste it directly before the next argument. An -e
// option overrides RSYNC_RSH, hence the expansion inside it: with port 2222 and the variable
// unset, the shell yields "ssh -p 2222".
std::string RsyncRemoteShellOption(const TransferPlan& plan) {
  if (!UsesRsync(plan) || plan.nas_port == 22) return "";
  // Double quotes: the login environment's RSYNC_RSH is expanded as one
  // word, which rsync splits as it splits RSYNC_RSH itself.
  return "-e \"${RSYNC_RSH:-ssh} -p " + std::to_string(plan.nas_port) + "\" ";
}

std::string TransferCommand(const TransferPlan& plan) {
  std::string copy;
  if (UsesRsync(plan)) {
    copy = std::string(plan.compress ? "rsync -avz " : "rsync -av ") +
           (plan.progress ? "--progress " : "") + "--delete " + RsyncRemoteShellOption(plan) +
           RsyncSource(plan) + " " + shellQuote(plan.staging) + "/";
  } else {
    copy = "cp -r " + shellQuote(plan.nas_path) + "/. " + shellQuote(plan.staging) + "/";
  }
  return BoundToCallerCommand(copy);
}

std::string TreeDigestCommand(std::string_view dir, bool checksums) {
  return RemoteProgram({{"tree", dir}, {"checksums", checksums ? "yes" : "no"}},
                       {remote::kTreeDigestProgram});
}

std::string TreeStampCommand(std::string_view dir) {
  return RemoteProgram({{"tree", dir}}, {remote::kTreeStampProgram});
}

// The prefix keeps the two kinds of digest from ever comparing equal, so checksums must be the
// value given to TreeDigestCommand. Anything whose first word is not 32 hex digits gives an empty
// version.
std::string VersionOfDigest(std::string_view output, bool checksums) {
  const std::string text = TrimSpace(output);
  const std::string hex = text.substr(0, text.find(' '));
  if (hex.size() != 32 ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(
                                                                static_cast<unsigned char>(c)); })) {
    return "";
  }
  return (checksums ? "contents:" : "files:") + hex;
}

// -n makes this a dry run: differences are printed, each behind kVerifyDiffPrefix, and nothing is
// changed. --delete makes extra entries in staging show up too. Times, permissions and owners are
// not compared.
std::string VerifyStagingCommand(const TransferPlan& plan, bool checksums) {
  return "rsync -rlDn --delete " + std::string(checksums ? "--checksum" : "--size-only") +
         " --out-format=" + shellQuote(std::string(kVerifyDiffPrefix) + "%i %n") + " " +
         RsyncRemoteShellOption(plan) + RsyncSource(plan) + " " + shellQuote(plan.staging) + "/";
}

// -e is false for a dangling symbolic link, so -L catches that case. -T stops mv from placing the
// staged copy inside a directory that exists at the target.
std::string RenameIntoPlaceCommand(const TransferPlan& plan) {
  const std::string q = shellQuote(plan.ml_path);
  return "if [ -e " + q + " ] || [ -L " + q + " ]; then echo " +
         shellQuote(plan.ml_path + " already exists") + " >&2; exit 1; fi; mv -T " +
         shellQuote(plan.staging) + " " + q;
}

// A background watcher reads the caller's original stdin through descriptor 3 and, at its end,
// kills the whole process group. The caller must therefore hold stdin open while the command runs,
// and the group must contain nothing else that should survive. The command itself reads /dev/null
// and has descriptor 3 closed. The watcher's output goes to /dev/null so that it does not hold the
// caller's output pipes open.
std::string BoundToCallerCommand(std::string_view command) {
  return "exec 3<&0 </dev/null; { cat <&3 >/dev/null 2>&1; kill -KILL 0; } >/dev/null 2>&1 & "
         "exec 3<&-; " +
         std::string(command);
}

std::vector<BatchSizeCommand> BatchSizeCommands(std::string_view dir,
                                                const std::vector<std::string>& names,
                                                size_t min_batches, size_t max_command_bytes) {
  return ProgramBatches(RemoteProgram({{"sized_dir", dir}}, {remote::kBatchSizeProgram}), names,
                        min_batches, max_command_bytes);
}

// Names must be in the order in which du received them. An entry without a trustworthy size stays
// nullopt, which differs from a measured 0.
std::vector<std::optional<int64_t>> ParseBatchSizeOutput(std::string_view output,
                                                         const std::vector<std::string>& names) {
  std::vector<std::optional<int64_t>> sizes(names.size());
  size_t next = 0;
  size_t pos = 0;
  bool complained = false;
  while (pos < output.size() && next < names.size()) {
    const bool record = std::isdigit(static_cast<unsigned char>(output[pos])) != 0;
    // A record ends with NUL; a complaint of du ("du: cannot read ...", its
    // names quoted) with a line break.
    size_t end = output.find(record ? '\0' : '\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view item = output.substr(pos, end - pos);
    pos = end + 1;
    const size_t tab = record ? item.find('\t') : std::string_view::npos;
    if (tab == std::string_view::npos) {
      complained = true;
      continue;
    }
    std::string_view name = item.substr(tab + 1);
    // du keeps argument order and prints no record for an entry it cannot
    // reach at all; a complaint before such a gap is that entry's.
    size_t k = next;
    while (k < names.size() && names[k] != name) ++k;
    // A record for a name not among those still expected leaves both the position and any pending
    // complaint untouched.
    if (k == names.size()) continue;
    // A byte count below zero is no measurement (du never prints one).
    Result<int64_t> n = ParseLeadingInt(item.substr(0, tab));
    // For names a, b, c, a complaint followed by a record for b leaves b unset, since its total
    // may be incomplete. If the record after the complaint is c's, the complaint belongs to the
    // skipped b and c keeps its size.
    if (n.ok() && *n >= 0 && (!complained || k > next)) sizes[k] = *n;
    complained = false;
    next = k + 1;
  }
  return sizes;
}

std::string TrimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Reads an optional sign and the digits after it, ignoring whatever follows, so "42 x" gives 42.
// Blank input and input without digits are separate errors.
Result<int64_t> ParseLeadingInt(std::string_view raw) {
  std::string text = TrimSpace(raw);
  if (text.empty()) return Error("EOF", ErrorKind::kParse);
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    return Error("expected integer", ErrorKind::kParse);
  }
  // The magnitude of a negative number may be one larger than that of a positive one, as INT64_MIN
  // has no positive counterpart.
  uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Testing before multiplying keeps value within limit. For a positive number at
    // 922337203685477580, the digit 7 passes and reaches INT64_MAX, while 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) return Error("integer overflow", ErrorKind::kParse);
    value = value * 10 + digit;
  }
  // 2^63 does not fit in int64_t, so it is mapped to INT64_MIN directly instead of being cast and
  // negated.
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace dm
