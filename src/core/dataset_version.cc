/*
 * Finds the version of a dataset tree, computing a digest only when Redis has none that still
 * fits. CurrentVersion reads the tree's stamp first, then looks for a cached digest, and otherwise
 * runs the digest command and stores its result under that stamp. StaleCopies runs no command on a
 * host: it compares the cached digest with the one recorded for each copy.
 */
#include "core/dataset_version.h"

#include <cstdlib>

#include "common/printf.h"
#include "core/commands.h"

namespace dm {

// Expects three fields split by single spaces. "1706745599.5 4096 12.5" gives mtime
// "1706745599.5", size 4096 and age 12.5. The mtime stays text, so later compares are exact and
// lose nothing to rounding.
Result<TreeStamp> ParseTreeStamp(std::string_view output) {
  const std::string text = TrimSpace(output);
  const size_t a = text.find(' ');
  const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
  if (b == std::string::npos) return Error("no tree stamp in the output", ErrorKind::kParse);
  Result<int64_t> size = ParseLeadingInt(text.substr(a + 1, b - a - 1));
  if (!size.ok() || *size < 0) return Error("bad tree stamp: " + text, ErrorKind::kParse);
  TreeStamp stamp;
  stamp.mtime = text.substr(0, a);
  stamp.size = *size;
  // An age that is not a number reads as 0, which the default settle time treats as a tree that
  // has just changed.
  stamp.age_seconds = std::strtod(text.c_str() + b + 1, nullptr);
  return stamp;
}

Result<TreeStamp> ReadTreeStamp(const Context& ctx, Executor& host, std::string_view dir) {
  CommandResult r = host.ExecContext(ctx, TreeStampCommand(dir));
  if (!r.ok()) {
    return Errorf("failed to read the tree stamp of %s: %w (output: %s)", dir, r.status.error(),
                  TrimSpace(r.output));
  }
  return ParseTreeStamp(r.output);
}

Result<DatasetVersion> CurrentVersion(const Context& ctx, Executor& host,
                                      DatasetVersions& versions, std::string_view name,
                                      std::string_view dir, bool checksums, const Logger& log,
                                      double settle_seconds) {
  Result<TreeStamp> stamp = ReadTreeStamp(ctx, host, dir);
  if (!stamp.ok()) return stamp.error();
  DatasetVersion v;
  v.mtime = stamp->mtime;
  v.size = stamp->size;
  // A cached digest is reused only if it is settled, has the same mtime and size, and starts with
  // the prefix for this mode: with checksums on, a "files:" digest is computed anew.
  Result<std::optional<NasDigest>> cached = versions.GetNasDigest(ctx, name);
  if (!cached.ok()) {
    log.Warn("could not read the dataset's version digest from Redis", "dataset", name, "error",
             cached.error());
  } else if (cached->has_value() && (*cached)->settled && (*cached)->mtime == v.mtime &&
             (*cached)->size == v.size &&
             (*cached)->digest.rfind(checksums ? "contents:" : "files:", 0) == 0) {
    v.digest = (*cached)->digest;
    v.cached = true;
    return v;
  }
  CommandResult r = host.ExecContext(ctx, TreeDigestCommand(dir, checksums));
  if (!r.ok()) {
    return Errorf("failed to digest %s: %w (output: %s)", dir, r.status.error(),
                  TrimSpace(r.output));
  }
  v.digest = VersionOfDigest(r.output, checksums);
  // Checked before the store, so an empty digest never reaches the cache.
  if (v.digest.empty()) return Errorf("no digest of %s in the output", dir);
  // Cached under the stamp read before the digest: a tree that changed in
  // between has another stamp by the next read, which recomputes.
  // A tree that changed within the settle time is recorded as the latest
  // version read, not to be reused.
  const bool settled = stamp->age_seconds >= settle_seconds;
  // With the default of 2 seconds, an age of 1.5 is stored as unsettled and 2.0 as settled. A
  // failed store still returns the digest, which is valid without the cache.
  if (Status st = versions.PutNasDigest(ctx, name, {v.digest, v.mtime, v.size, settled});
      !st.ok()) {
    log.Warn("could not cache the dataset's version digest in Redis", "dataset", name, "error",
             st.error());
  }
  return v;
}

Result<std::vector<std::string>> StaleCopies(const Context& ctx, DatasetVersions& versions,
                                             std::string_view name) {
  std::vector<std::string> stale;
  // Unlike in CurrentVersion, a Redis failure is an error here, because there is no tree to fall
  // back on.
  Result<std::optional<NasDigest>> current = versions.GetNasDigest(ctx, name);
  if (!current.ok()) return current.error();
  if (!current->has_value()) return stale;
  Result<std::map<std::string, std::string>> copies = versions.Copies(ctx, name);
  if (!copies.ok()) return copies.error();
  for (const auto& [host, digest] : *copies) {
    // Whole strings are compared, prefix included, so a "files:" copy differs from a "contents:"
    // digest.
    if (digest != (*current)->digest) stale.push_back(host);
  }
  return stale;
}

}  // namespace dm
