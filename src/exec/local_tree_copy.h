// Copying a directory tree on this host, in this process, by a few threads:
// what `cp -r <from>/. <to>/` leaves, without a process per file list.
// One thread walks the tree once and makes its directories; the others
// copy the rest, a file at a time, with copy_file_range(2) (read and write
// where the file systems refuse it).
//
// What it keeps is exactly what cp -r keeps: file contents, the holes of a
// sparse file, symbolic links as links (never followed), FIFOs, sockets
// and device nodes as such, modes as cp -r sets them (a file's permission
// bits, a directory's with its sticky bit, both less the umask; setuid and
// setgid dropped), and nothing else: times and owners are the copier's,
// and hard links become separate files. `from` is entered through a link;
// `to` must exist and is left as it stands (its own mode included).
//
// Safe to call from several threads at once. Every descriptor is
// close-on-exec, so a command spawned meanwhile holds none of them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"

namespace dm {

struct LocalTreeCopyOptions {
  // Copying threads besides the walking one (at least 1).
  size_t threads = 4;
  // Tests: run on a copying thread before each entry but a directory is
  // made, with its path relative to the tree.
  std::function<void(std::string_view)> before_entry;
};

// Relative paths are taken from `base_dir` (the current directory when
// empty). Fails with the first error met ("cannot create <path>: <reason>"),
// or with the context's error once `ctx` ends; what was copied by then is
// left in `to`. Returns the number of entries copied (directories too).
Result<int64_t> CopyTreeLocally(const Context& ctx, const std::string& base_dir,
                                const std::string& from, const std::string& to,
                                const LocalTreeCopyOptions& options);

}  // namespace dm
