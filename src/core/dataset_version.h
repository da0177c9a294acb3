// The version of a dataset on the NAS: the digest of its tree as the
// staging check computes it (TreeDigestCommand: paths, types, sizes, link
// targets, and with checksums file contents), marked with what it covers
// (VersionOfDigest). Two copies with the same version are the same
// dataset. The digest is cached in Redis (DatasetVersions, "ml:digest:")
// under the tree's stamp (TreeStampCommand: its newest change and its
// bytes) and recomputed when the stamp differs, so a checksum digest reads
// the NAS tree once per version, not once per fetch.
//
// Functions only; they run commands on the executor given and may be
// called from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "exec/executor.h"
#include "logging/logger.h"
#include "storage/dataset_versions.h"

namespace dm {

struct DatasetVersion {
  std::string digest;  // "files:<md5>" or "contents:<md5>"
  std::string mtime;   // the stamp it belongs to
  int64_t size = 0;
  bool cached = false;  // read from Redis, not computed
};

// What TreeStampCommand printed.
struct TreeStamp {
  std::string mtime;  // the newest change, as printed
  int64_t size = 0;
  double age_seconds = 0;  // from that change to the host's clock
};
Result<TreeStamp> ParseTreeStamp(std::string_view output);

// The stamp of the tree at `dir` on `host`.
Result<TreeStamp> ReadTreeStamp(const Context& ctx, Executor& host, std::string_view dir);

// A tree that changed less than this long ago is digested but its digest
// not cached: file times move in clock ticks, so a change within the tick
// of the stamp could leave the stamp as it was.
inline constexpr double kVersionSettleSeconds = 2.0;

// The current version of the NAS tree at `dir` (read on `host`): the
// cached digest when its stamp is the tree's, else a fresh digest, which
// is then cached (marked unsettled, not to be reused, when the tree
// changed within `settle_seconds`). Redis
// trouble only costs the cache (a warning on `log`).
Result<DatasetVersion> CurrentVersion(const Context& ctx, Executor& host,
                                      DatasetVersions& versions, std::string_view name,
                                      std::string_view dir, bool checksums, const Logger& log,
                                      double settle_seconds = kVersionSettleSeconds);

// The hosts whose recorded copy of `name` is of another version than the
// one a fetch last read on the NAS (the cached digest); none when no
// digest is cached. A host with no recorded version is not counted.
Result<std::vector<std::string>> StaleCopies(const Context& ctx, DatasetVersions& versions,
                                             std::string_view name);

}  // namespace dm
