// Listing a data directory on this host, in this process: one pass over
// the directory and its .incoming gives the entry names that the listing
// command prints and the staging directories that the partial-copies
// program reports, and MeasureLocally sizes entries as the batch size
// program's du does. No process is started; results equal the commands'
// (the table test compares them on hostile trees):
//   - names: every entry not beginning with a dot, of any type, in byte
//     order; the directory itself may be a symbolic link (find -H);
//   - sizes: apparent bytes (st_size) of the entry and everything under
//     it, symbolic links not followed, a file with several links counted
//     once per MeasureLocally call (at the first entry that has it, as one
//     du over all the names counts it); nothing for an entry under which
//     anything could not be read or stat'ed;
//   - staging directories: the real directories directly under .incoming
//     (any name), their mtime and that of <name>:lock (lstat), and the
//     bytes du counts under each (what it could read).
// Relative paths are taken from `base_dir` (the current directory when
// empty). Safe to call from several threads; every descriptor is
// close-on-exec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace dm {

struct LocalStagingDir {
  std::string name;
  int64_t dir_mtime = 0;
  std::optional<int64_t> lock_mtime;
  int64_t bytes = 0;
};

struct LocalDirListing {
  std::vector<std::string> names;
  // Unset when .incoming could not be read (the partial-copies program
  // fails then too); empty when it is missing or not a real directory.
  Result<std::vector<LocalStagingDir>> staging = std::vector<LocalStagingDir>();
};

// Fails as the listing command does when `dir` cannot be read ("exit
// status 1", the text its failure has always given); a `dir` that is no
// directory lists as empty, as find lists it. With `staging_name` empty
// the staging directories are not read (and stay empty).
Result<LocalDirListing> ListDirLocally(const std::string& base_dir, const std::string& dir,
                                       const std::string& staging_name);

// The staging directories under `incoming` alone.
Result<std::vector<LocalStagingDir>> ListStagingLocally(const std::string& base_dir,
                                                        const std::string& incoming);

// The bytes of each of `names` (entries of `dir`), nullopt where du would
// complain.
std::vector<std::optional<int64_t>> MeasureLocally(const std::string& base_dir,
                                                   const std::string& dir,
                                                   const std::vector<std::string>& names);

}  // namespace dm
