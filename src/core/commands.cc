#include "core/commands.h"

#include <fmt/format.h>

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
  // Shell built-ins only, once the directory stands: this runs before
  // every fetch.
  return "{ [ -d " + q + " ] || mkdir " + q + " 2>/dev/null; [ -d " + q + " ] && [ ! -L " + q +
         " ] || { echo " + shellQuote("refusing to use " + std::string(dir) + ": not a directory") +
         " >&2; exit 1; }; }";
}

std::string LockHolderCommand(std::string_view ml_data_dir, std::string_view name, bool wait,
                              std::optional<double> wait_seconds) {
  const std::string lock = DatasetLockPath(ml_data_dir, name);
  const std::string q = shellQuote(lock);
  // flock exits 75 when the lock is held (or the wait ran out), so that
  // any other failure (flock missing, a bad descriptor) stays a failure.
  const std::string ml = shellQuote(ml_data_dir);
  std::string cmd = "{ [ -d " + ml + " ] || mkdir -p " + ml + "; } && " +
                    RealDirCommand(IncomingDir(ml_data_dir)) + " && { [ ! -L " + q +
                    " ] || { echo " + shellQuote("refusing to use " + lock + ": a symbolic link") +
                    " >&2; exit 1; }; } && { [ -e " + q + " ] || (set -C; : >" + q +
                    ") 2>/dev/null; exec 9<" + q + "; } && { flock -n -E 75 9; r=$?; ";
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
  if (dot == std::string::npos || dot > 18 || !digits(std::string_view(text).substr(0, dot)) ||
      text.size() - dot - 1 != 9 || !digits(std::string_view(text).substr(dot + 1))) {
    return Errorf("unexpected clock output %q", text);
  }
  return Time::FromUnix(std::stoll(text.substr(0, dot)), std::stoll(text.substr(dot + 1)));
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
  return "find -H " + shellQuote(dir) +
         " -mindepth 1 -maxdepth 1 ! -name '.*' -printf '%f\\0' 2>/dev/null";
}

std::vector<std::string> SplitNulListing(std::string_view output) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    if (end > pos) names.emplace_back(output.substr(pos, end - pos));
    pos = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string DirExistsCommand(std::string_view path) {
  return "test -d " + shellQuote(path) + " && echo 'exists'";
}

std::string DuCommand(std::string_view path) { return "du -sb " + shellQuote(path) + " | cut -f1"; }

std::string MtimeCommand(std::string_view path) { return "stat -c %Y " + shellQuote(path); }

std::string DiskFreeCommand(std::string_view dir) {
  return "df -k " + shellQuote(dir) + " | tail -1 | awk '{print $4}'";
}

std::string ArchiveFilesystemCommand(std::string_view ml_data_dir, std::string_view archive_dir) {
  return "a=" + shellQuote(archive_dir) +
         "; while [ ! -e \"$a\" ] && [ ! -L \"$a\" ]; do a=$(dirname -- \"$a\"); done; "
         "[ \"$(stat -L -c %d -- " +
         shellQuote(ml_data_dir) +
         ")\" = \"$(stat -L -c %d -- \"$a\")\" ] && echo same || echo other";
}

namespace {

// The body of an archive batch; see ArchiveBatchCommands. M, R, D and U
// (the data directory, the archive directory, the stamp and the listing's
// time as seconds.nanoseconds, or empty) are set before it, the names are the
// positional parameters. Output: "O" name k, "F" name message, "L" name
// (its lock is held), "U" name (a fetch found it present since the
// listing), or one "E" message for the whole batch, each field ended by
// NUL. The names are taken six at a time, each locked on its own
// descriptor (3 to 8) for as long as it moves. A lock file that a fetch
// touched after the listing is newer than P, which bears the listing's
// time.
constexpr std::string_view kArchiveScriptHead = R"sh(say() { printf '%s\0' "$@"; }
die() { say E "$1"; exit 1; }
real() { [ -d "$1" ] && [ ! -L "$1" ]; }
here() { [ -e "$1" ] || [ -L "$1" ]; }
mkreal() {
  [ -L "$1" ] || mkdir -p -- "$1" 2>/dev/null
  real "$1" || die "refusing to use $1: not a directory"
}
case $M in /*) ;; *) M=$PWD/$M ;; esac
case $R in /*) ;; *) R=$PWD/$R ;; esac
I=$M/.incoming S=$R/$D x=0 P=
mkreal "$I"
mkreal "$R"
mkreal "$S"
if [ -n "$U" ]; then
  P=$I/.listed-$$
  rm -f -- "$P"
  touch -d "@$U" -- "$P" 2>/dev/null || die "cannot write $P"
fi
if [ "$(stat -L -c %d -- "$M")" != "$(stat -c %d -- "$R")" ]; then
  x=1 T=$R/.incoming G=$I/.leaving-$$)sh";

constexpr std::string_view kArchiveScriptBody = R"sh(
  mkreal "$T"
  mkreal "$G"
fi
set -C
tell() {
  if here "$2/$1" && ! here "$M/$1"; then say O "$1" "$3"; else say F "$1" "${4:-not moved}"; fi
}
one() {
  if [ $x = 0 ]; then
    o=$(mv -T -- "$M/$1" "$2/$1" 2>&1)
  else
    if [ "$4" != staged ]; then
      rm -rf -- "$T/$1"
      o=$(cp -a -- "$M/$1" "$T/$1" 2>&1) || { rm -rf -- "$T/$1"; tell "$1" "$2" "$3" "$o"; return; }
    fi
    rm -rf -- "$G/$1"
    if o=$(mv -T -- "$T/$1" "$2/$1" 2>&1); then
      if o=$(mv -T -- "$M/$1" "$G/$1" 2>&1); then
        rm -rf -- "$G/$1"
      else
        mv -T -- "$2/$1" "$T/$1" && rm -rf -- "$T/$1"
      fi
    else
      rm -rf -- "$T/$1"
    fi
  fi
  tell "$1" "$2" "$3" "$o"
}
fresh() {
  k=1
  while here "$S.$k/$1" || [ -L "$S.$k" ] || { here "$S.$k" && [ ! -d "$S.$k" ]; }; do k=$((k+1)); done
  [ -L "$S.$k" ] || mkdir -p -- "$S.$k" 2>/dev/null
}
group() {
  if [ $x = 0 ]; then
    o=$(cd -- "$M" && mv -n -t "$S" -- "$@" 2>&1)
    for n do
      if ! here "$M/$n"; then tell "$n" "$S" 0
      elif here "$S/$n"; then fresh "$n"; one "$n" "$S.$k" $k
      else say F "$n" "${o:-not moved}"; fi
    done
  else
    (cd -- "$T" && rm -rf -- "$@")
    if (cd -- "$M" && cp -a -t "$T" -- "$@") >/dev/null 2>&1; then st=staged
    else st=; (cd -- "$T" && rm -rf -- "$@"); fi
    for n do
      if here "$S/$n"; then fresh "$n"; one "$n" "$S.$k" $k $st; else one "$n" "$S" 0 $st; fi
    done
  fi
}
lock() {
  N=$# f=2
  for n do
    [ -n "$n" ] || continue
    f=$((f+1)) L=$I/$n:lock
    if [ -L "$L" ]; then say F "$n" "refusing to use $L: a symbolic link"; continue; fi
    # Under noclobber this creates a missing lock file only; one that
    # was there may tell of a fetch since the listing.
    if true 2>/dev/null >"$L"; then o=; else o=1; fi
    if ! command eval "exec $f<\"\$L\"" 2>/dev/null; then say F "$n" "cannot open $L"; continue; fi
    flock -n -E 75 $f; r=$?
    if [ $r = 0 ]; then
      if [ -n "$o" ] && [ -n "$P" ] && [ /dev/fd/$f -nt "$P" ]; then say U "$n"
      else set -- "$@" "$n"; fi
    elif [ $r = 75 ]; then say L "$n"
    else say F "$n" "cannot lock $L"; fi
  done
  shift $N
  [ $# = 0 ] || group "$@"
  exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&-
}
while [ $# -gt 0 ]; do
  lock "$1" "${2-}" "${3-}" "${4-}" "${5-}" "${6-}"
  if [ $# -ge 6 ]; then shift 6; else shift $#; fi
done
[ $x = 0 ] || rmdir -- "$G" 2>/dev/null
[ -z "$P" ] || rm -f -- "$P"
true
)sh";

}  // namespace

std::vector<ArchiveBatchCommand> ArchiveBatchCommands(
    std::string_view ml_data_dir, std::string_view archive_dir, std::string_view stamp,
    const std::vector<std::string>& names, std::optional<Time> listed_at, size_t min_batches,
    size_t max_command_bytes) {
  const size_t per_batch = std::max<size_t>(
      1, (names.size() + std::max<size_t>(1, min_batches) - 1) / std::max<size_t>(1, min_batches));
  const std::string head =
      "M=" + shellQuote(ml_data_dir) + " R=" + shellQuote(archive_dir) + " D=" + shellQuote(stamp) +
      " U=" +
      (listed_at ? fmt::format("{}.{:09}", listed_at->UnixSeconds(), listed_at->Nanos())
                 : std::string()) +
      "\n" + std::string(kArchiveScriptHead) + std::string(kArchiveScriptBody);
  std::vector<ArchiveBatchCommand> commands;
  ArchiveBatchCommand cur;
  auto finish = [&] {
    // The names become the positional parameters ahead of the body.
    cur.command = "set --" + cur.command + "\n" + head;
    commands.push_back(std::move(cur));
    cur = ArchiveBatchCommand();
  };
  for (size_t i = 0; i < names.size(); ++i) {
    std::string word = " " + shellQuote(names[i]);
    if (cur.count > 0 && (cur.count == per_batch ||
                          head.size() + cur.command.size() + word.size() + 8 > max_command_bytes)) {
      finish();
    }
    if (cur.count == 0) cur.first = i;
    cur.command += word;
    ++cur.count;
  }
  if (cur.count > 0) finish();
  return commands;
}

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
          if (fields[i + 2] != "0") o.folder += "." + std::string(fields[i + 2]);
        } else {
          o.error = TrimSpace(fields[i + 2]);
        }
      }
      i += 3;
      continue;
    }
    ++i;
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (told[k]) continue;
    out[k].error = !batch_error.empty() ? batch_error
                   : status.ok()        ? std::string("not reported")
                                        : status.error().message();
  }
  return out;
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
  cmd += "} | md5sum";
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
                                                size_t min_batches, size_t max_command_bytes) {
  static constexpr std::string_view kTail = " 2>&1";
  const std::string head = "cd " + shellQuote(dir) + " && stdbuf -o0 du -sb0 --";
  const size_t spread = std::max<size_t>(1, min_batches);
  const size_t per_batch = std::max<size_t>(1, (names.size() + spread - 1) / spread);
  std::vector<BatchSizeCommand> commands;
  BatchSizeCommand cur;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string word = " " + shellQuote(names[i]);
    if (cur.count > 0 && (cur.count == per_batch ||
                          cur.command.size() + word.size() + kTail.size() > max_command_bytes)) {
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
    if (k == names.size()) continue;
    // A byte count below zero is no measurement (du never prints one).
    Result<int64_t> n = ParseLeadingInt(item.substr(0, tab));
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
