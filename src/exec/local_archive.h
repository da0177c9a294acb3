// Archiving datasets of a data directory on this host, in this process:
// what the archive batch command does on one file system, with flock(2)
// and renameat2(2) in place of an flock, a subshell and an mv per group.
// Each dataset moves from <data_dir>/<name> to <archive_dir>/<stamp>/<name>,
// or to the first <archive_dir>/<stamp>.<k>/<name> (k = 1, 2, ...) that is
// free, under an exclusive flock on <data_dir>/.incoming/<name>:lock (the
// lock a fetch holds, created when missing, a symbolic link refused); a
// dataset whose lock is held, or whose lock file was touched after
// `listed_at` (a fetch since the listing), is left alone and reported so.
// A move never replaces anything (RENAME_NOREPLACE).
//
// Safe to call from several threads: the locks are the file system's and
// every descriptor is close-on-exec, so a command spawned meanwhile holds
// none of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace dm {

struct LocalArchiveOutcome {
  enum class Kind { kMoved, kFailed, kLocked, kFetched };
  Kind kind = Kind::kFailed;
  int folder = 0;     // kMoved: 0 for <stamp>, k for <stamp>.<k>
  std::string error;  // kFailed: why
};

struct LocalArchiveRun {
  // The archive lies on another file system: nothing was moved and the
  // moves are the caller's (a copy is no rename).
  bool other_file_system = false;
  std::vector<LocalArchiveOutcome> outcomes;  // one per name, in order
};

// Relative paths are taken from `base_dir` (the current directory when
// empty). Fails, with nothing moved, when .incoming, the archive directory
// or the stamp folder cannot be made real directories ("refusing to use
// <dir>: not a directory").
Result<LocalArchiveRun> ArchiveLocally(const std::string& base_dir, const std::string& data_dir,
                                       const std::string& archive_dir, const std::string& stamp,
                                       const std::vector<std::string>& names,
                                       std::optional<Time> listed_at);

}  // namespace dm
