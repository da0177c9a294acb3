#include "core/commands.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/path.h"
#include "common/printf.h"
#include "common/shell_quote.h"

namespace dm {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string IncomingDir(std::string_view ml_data_dir) {
  return JoinPath(ml_data_dir, kStagingDirName);
}

std::string StagingPath(std::string_view ml_data_dir, std::string_view name) {
  return JoinPath(IncomingDir(ml_data_dir), name);
}

std::string DatasetLockPath(std::string_view ml_data_dir, std::string_view name) {
  return StagingPath(ml_data_dir, name) + ":lock";
}

std::string RealDirCommand(std::string_view dir) {
  const std::string q = shellQuote(dir);
  return "{ mkdir " + q + " 2>/dev/null; [ -d " + q + " ] && [ ! -L " + q + " ] || { echo " +
         shellQuote("refusing to use " + std::string(dir) + ": not a directory") +
         " >&2; exit 1; }; }";
}

std::string LockHolderCommand(std::string_view ml_data_dir, std::string_view name, bool wait,
                              std::optional<double> wait_seconds) {
  const std::string lock = DatasetLockPath(ml_data_dir, name);
  const std::string q = shellQuote(lock);
  // flock exits 75 when the lock is held (or the wait ran out), so that
  // any other failure (flock missing, a bad descriptor) stays a failure.
  std::string cmd = MkdirCommand(ml_data_dir) + " && " + RealDirCommand(IncomingDir(ml_data_dir)) +
                    " && { [ ! -L " + q + " ] || { echo " +
                    shellQuote("refusing to use " + lock + ": a symbolic link") +
                    " >&2; exit 1; }; } && { (set -C; : >" + q + ") 2>/dev/null; exec 9<" + q +
                    "; } && { flock -n -E 75 9; r=$?; ";
  if (wait) {
    std::string limit;
    if (wait_seconds) limit = Sprintf("-w %.3f ", std::max(0.0, *wait_seconds));
    cmd += "if [ $r -eq 75 ]; then echo waiting; flock -E 75 " + limit +
           "9; r=$?; if [ $r -eq 75 ]; then echo timeout; exit 1; fi; fi; ";
  } else {
    cmd += "if [ $r -eq 75 ]; then echo held; exit 0; fi; ";
  }
  cmd += "[ $r -eq 0 ] || exit $r; ";
  // A fetch's lock file keeps the time of its last attempt: the age of a
  // partial copy.
  if (wait) cmd += "touch -c " + q + "; ";
  cmd += "echo locked; exec cat >/dev/null; }";
  return cmd;
}

std::string PartialCopiesCommand(std::string_view ml_data_dir) {
  const std::string q = shellQuote(IncomingDir(ml_data_dir));
  static const std::string kEach =
      "for d; do t=$(stat -c %Y -- \"$d:lock\" 2>/dev/null) || t=-; printf '%s\\t%s\\t' "
      "\"$(stat -c %Y -- \"$d\")\" \"$t\"; du -sb -0 -- \"$d\"; done";
  return "[ -d " + q + " ] && [ ! -L " + q + " ] || exit 0; cd " + q +
         " && find . -mindepth 1 -maxdepth 1 -type d -exec sh -c " + shellQuote(kEach) + " sh {} +";
}

std::string RemovePartialCopyCommand(std::string_view ml_data_dir, std::string_view name,
                                     int64_t dir_mtime, std::optional<int64_t> lock_mtime) {
  const std::string st = shellQuote(StagingPath(ml_data_dir, name));
  std::string cmd = "[ -d " + st + " ] && [ ! -L " + st + " ] && [ \"$(stat -c %Y -- " + st +
                    ")\" = " + std::to_string(dir_mtime) + " ]";
  if (lock_mtime) {
    cmd += " && [ \"$(stat -c %Y -- " + shellQuote(DatasetLockPath(ml_data_dir, name)) +
           ")\" = " + std::to_string(*lock_mtime) + " ]";
  }
  return cmd + " && rm -rf " + st + " && echo removed; true";
}

std::string MkdirCommand(std::string_view dir) { return "mkdir -p " + shellQuote(dir); }

std::string ListCommand(std::string_view dir) {
  return "ls -1 " + shellQuote(dir) + " 2>/dev/null";
}

std::string DirExistsCommand(std::string_view path) {
  return "test -d " + shellQuote(path) + " && echo 'exists'";
}

std::string DuCommand(std::string_view path) { return "du -sb " + shellQuote(path) + " | cut -f1"; }

std::string MtimeCommand(std::string_view path) { return "stat -c %Y " + shellQuote(path); }

std::string DiskFreeCommand(std::string_view dir) {
  return "df -k " + shellQuote(dir) + " | tail -1 | awk '{print $4}'";
}

std::string ArchiveCommand(std::string_view archive_root, std::string_view src,
                           std::string_view dst) {
  return "mkdir -p " + shellQuote(archive_root) + " && mv " + shellQuote(src) + " " +
         shellQuote(dst);
}

bool UsesRsync(const TransferPlan& plan) {
  return !plan.nas_host.empty() && !plan.nas_user.empty();
}

std::string NasCopyPath(std::string_view nas_path) { return std::string(nas_path) + "/."; }

std::string StagedBytesCommand(std::string_view staging) {
  const std::string q = shellQuote(staging);
  return "if [ -d " + q + " ] && [ ! -L " + q + " ]; then du -sb " + q +
         " | cut -f1; else echo 0; fi";
}

std::string PrepareStagingCommand(const TransferPlan& plan) {
  std::string cmd = MkdirCommand(plan.ml_data_dir) + " && " +
                    RealDirCommand(IncomingDir(plan.ml_data_dir)) + " && " +
                    RealDirCommand(plan.staging);
  if (!UsesRsync(plan)) cmd += " && find " + shellQuote(plan.staging) + " -mindepth 1 -delete";
  return cmd;
}

namespace {

// The rsync source: the NAS copy, its directory followed when a link.
std::string RsyncSource(const TransferPlan& plan) {
  if (!UsesRsync(plan)) return shellQuote(plan.nas_path) + "/";
  return shellQuote(plan.nas_user) + "@" + shellQuote(plan.nas_host) + ":" +
         shellQuote(plan.nas_path) + "/";
}

}  // namespace

std::string TransferCommand(const TransferPlan& plan) {
  std::string copy;
  if (UsesRsync(plan)) {
    copy = "rsync -avz --progress --delete " + RsyncSource(plan) + " " + shellQuote(plan.staging) +
           "/";
  } else {
    copy = "cp -r " + shellQuote(plan.nas_path) + "/. " + shellQuote(plan.staging) + "/";
  }
  return BoundToCallerCommand(copy);
}

std::string TreeDigestCommand(std::string_view dir, bool checksums) {
  std::string cmd = "cd " + shellQuote(dir) +
                    " && { find . -mindepth 1 \\( -type d -printf 'd %P\\0' \\) -o \\( -type l "
                    "-printf 'l %P -> %l\\0' \\) -o -printf '%y %s %P\\0' | LC_ALL=C sort -z; ";
  // md5sum escapes a path with a new-line, so its lines sort whole.
  if (checksums) {
    cmd += "find . -type f -print0 | xargs -0r -P 4 -n 32 md5sum -- | LC_ALL=C sort; ";
  }
  cmd += "} | md5sum | cut -d' ' -f1";
  return cmd;
}

std::string VerifyStagingCommand(const TransferPlan& plan, bool checksums) {
  return "rsync -rlDn --delete " + std::string(checksums ? "--checksum" : "--size-only") +
         " --out-format=" + shellQuote(std::string(kVerifyDiffPrefix) + "%i %n") + " " +
         RsyncSource(plan) + " " + shellQuote(plan.staging) + "/";
}

std::string RenameIntoPlaceCommand(const TransferPlan& plan) {
  const std::string q = shellQuote(plan.ml_path);
  return "if [ -e " + q + " ] || [ -L " + q + " ]; then echo " +
         shellQuote(plan.ml_path + " already exists") + " >&2; exit 1; fi; mv -T " +
         shellQuote(plan.staging) + " " + q;
}

std::string BoundToCallerCommand(std::string_view command) {
  return "exec 3<&0 </dev/null; { cat <&3 >/dev/null 2>&1; kill -KILL 0; } >/dev/null 2>&1 & "
         "exec 3<&-; " +
         std::string(command);
}

std::vector<BatchSizeCommand> BatchSizeCommands(std::string_view dir,
                                                const std::vector<std::string>& names,
                                                size_t max_command_bytes) {
  static constexpr std::string_view kTail = " 2>/dev/null";
  const std::string head = "cd " + shellQuote(dir) + " && du -sb --";
  std::vector<BatchSizeCommand> commands;
  BatchSizeCommand cur;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string word = " " + shellQuote(names[i]);
    if (cur.count > 0 && cur.command.size() + word.size() + kTail.size() > max_command_bytes) {
      cur.command += kTail;
      commands.push_back(std::move(cur));
      cur = BatchSizeCommand();
    }
    if (cur.count == 0) {
      cur.command = head;
      cur.first = i;
    }
    cur.command += word;
    ++cur.count;
  }
  if (cur.count > 0) {
    cur.command += kTail;
    commands.push_back(std::move(cur));
  }
  return commands;
}

std::vector<std::optional<int64_t>> ParseBatchSizeOutput(std::string_view output,
                                                         const std::vector<std::string>& names) {
  std::vector<std::optional<int64_t>> sizes(names.size());
  size_t next = 0;
  size_t pos = 0;
  while (pos < output.size() && next < names.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = line.substr(tab + 1);
    // du keeps argument order and skips the entries it cannot measure.
    size_t k = next;
    while (k < names.size() && names[k] != name) ++k;
    if (k == names.size()) continue;
    // A byte count below zero is no measurement (du never prints one).
    Result<int64_t> n = ParseLeadingInt(line.substr(0, tab));
    if (n.ok() && *n >= 0) sizes[k] = *n;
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
  uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (limit - digit) / 10) return Error("integer overflow", ErrorKind::kParse);
    value = value * 10 + digit;
  }
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace dm
