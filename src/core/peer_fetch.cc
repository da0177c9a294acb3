// The fetch's peer copies: which peers hold the NAS's current version, the
// check of a copy pulled from one, and the record of this host's copies
// that lets the others pull from it.
#include "common/path.h"
#include "common/printf.h"
#include "common/shell_quote.h"
#include "config/host_id.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "core/dataset_lock.h"

namespace dm {

// An empty result means copying from the NAS; Redis or version trouble is logged and ends the same
// way. `version` must not be null. It is set as soon as the NAS version is known, so it has a
// value even when the peer lookup fails afterwards, and stays untouched on the earlier returns.
std::vector<PeerSource> DataManager::PeerSourcesFor(const Context& ctx, const TransferPlan& plan,
                                                    const std::string& name, const Logger& log,
                                                    std::optional<DatasetVersion>* version) {
  if (!config_.PeerFetch || versions_ == nullptr) return {};
  // The NAS's version has to be known first, since its digest is what the peers' recorded copies
  // are matched against.
  Result<DatasetVersion> v = CurrentVersion(ctx, NasTreeHost(plan), *versions_, name,
                                            NasCopyPath(plan.nas_path), config_.VerifyChecksums,
                                            log);
  if (!v.ok()) {
    log.Warn("could not read the dataset's version, copying from the NAS", "dataset", name,
             "error", v.error());
    return {};
  }
  *version = *v;
  // An empty MLHost is passed on as "commands run locally", which makes peers without an address
  // usable.
  Result<std::vector<PeerSource>> peers = FindPeerSources(
      ctx, *versions_, name, HostIDOf(config_), v->digest, config_.MLHost.empty());
  if (!peers.ok()) {
    log.Warn("could not look up the dataset's copies in Redis, copying from the NAS", "dataset",
             name, "error", peers.error());
    return {};
  }
  return std::move(*peers);
}

// Renames the staged copy into place only after two checks: its digest must equal `version`, and
// the NAS must still show the mtime and size of that version. When a check fails the staging
// directory is left as it is and the caller gets an error.
Status DataManager::VerifyPeerCopyAndRename(const Context& ctx, const TransferPlan& plan,
                                            const DatasetVersion& version,
                                            const DatasetLock& lock, const Logger& log) {
  // One flag drives both the command and the reading of its output. PeerSourcesFor uses the same
  // setting for the NAS's version; digests made with and without checksums could not be compared.
  const bool checksums = config_.VerifyChecksums;
  CommandResult staged = ml_->ExecContext(ctx, TreeDigestCommand(plan.staging, checksums));
  if (!staged.ok()) {
    return Errorf("failed to verify the staged copy: %w (output: %s)", staged.status.error(),
                  TrimSpace(staged.output));
  }
  const std::string got = VersionOfDigest(staged.output, checksums);
  if (got != version.digest) {
    log.Warn("staged copy differs from the NAS version", "staging", plan.staging, "want",
             version.digest, "got", got);
    return Errorf("staged copy %s differs from the NAS version %s (got %s)", plan.staging,
                  version.digest, got);
  }
  // The NAS may have moved on while the copy ran: then the copy is of an
  // older version and is not renamed.
  Result<TreeStamp> now = ReadTreeStamp(ctx, NasTreeHost(plan), NasCopyPath(plan.nas_path));
  if (!now.ok()) return now.error();
  // Comparing two numbers avoids a second digest of the whole NAS tree. If the version was read at
  // mtime 100 and the NAS now shows 160, the copy is rejected even when the size is unchanged.
  if (now->mtime != version.mtime || now->size != version.size) {
    return Errorf("the NAS copy of %s changed during the copy", plan.nas_path);
  }
  log.Debug("staged copy verified", "staging", plan.staging, "checksums", checksums);
  return RenameStaged(ctx, plan, lock);
}

// Publishes first how to reach this host, then which version it holds. Failures end in a warning
// and are not returned, so a finished copy does not fail for want of its record.
void DataManager::RecordCopy(const Context& ctx, const std::string& name,
                             const std::string& version, const Logger& log) {
  // Without a store or a known version there is nothing that peers could match.
  if (versions_ == nullptr || version.empty()) return;
  const std::string host = HostIDOf(config_);
  // Peers copy from the data directory as this host resolves it.
  CommandResult dir = ml_->ExecContext(ctx, "cd " + shellQuote(config_.MLDataDir) + " && pwd -P");
  PeerCard card;
  card.address = config_.PeerAddress;
  // Values of zero or less mean unset: the card then says port 22, the SSH default, and two
  // uploads at once.
  card.port = config_.MLPort > 0 ? config_.MLPort : 22;
  card.max_uploads = config_.PeerMaxUploads > 0 ? config_.PeerMaxUploads : 2;
  card.data_dir = dir.ok() ? TrimSpace(dir.output) : "";
  // An unresolved directory stops both records, because a card without one is not Reachable.
  Status st = card.data_dir.empty() ? Status(Errorf("cannot resolve %s", config_.MLDataDir))
                                    : versions_->PublishPeerCard(ctx_, host, card);
  // The card goes first: FindPeerSources skips a host whose copy is recorded but whose card is
  // missing.
  if (st.ok()) st = versions_->RecordCopy(ctx_, name, host, version);
  if (!st.ok()) {
    log.Warn("failed to record the dataset's copy in Redis", "dataset", name, "error", st.error());
  }
}

}  // namespace dm
