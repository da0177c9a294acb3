// The ML servers a fetch may copy a dataset from instead of the NAS: hosts
// whose recorded copy ("ml:copies:<name>") is the NAS's current version,
// reached as their published card says (DatasetVersions), and the command
// that copies from one of them into the staging directory.
//
// Plain functions of their arguments (FindPeerSources reads Redis through
// the store it is given); safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "core/commands.h"
#include "storage/dataset_versions.h"

namespace dm {

struct PeerSource {
  std::string host;  // its host id
  PeerCard card;
};

// True when a host running its commands locally (`ml_local`) or over SSH
// can reach `card`: a card without an address is a host on this machine,
// reachable from a local one only.
bool Reachable(const PeerCard& card, bool ml_local);

// The peers to try for `name`, in the order to try them: every host but
// `self` whose recorded copy has the digest `version` and whose card is
// published and Reachable, in random order so that the fetches of one
// round spread over the holders. A copy of another version (stale) is
// never a source.
Result<std::vector<PeerSource>> FindPeerSources(const Context& ctx, DatasetVersions& versions,
                                                std::string_view name, std::string_view self,
                                                std::string_view version, bool ml_local);

// The copy of `name` from `peer` into the plan's staging directory, bound
// to its caller (BoundToCallerCommand; run it with hold_input). For a
// card without an address: the staging directory is emptied, then
// "cp -r <data_dir>/<name>/. <staging>/". Else an rsync pull over SSH as
// `peer_user`@<address> with the host's own SSH set-up ($RSYNC_RSH, else
// ssh) on the card's port, in batch mode (no prompt: missing credentials
// fail at once) and with keep-alives and an I/O timeout, so a peer that is
// cut off fails the copy within about half a minute; --delete removes what
// the peer's copy lacks.
std::string PeerTransferCommand(const TransferPlan& plan, const PeerSource& peer,
                                std::string_view peer_user, std::string_view name);

// True when a failed peer copy's output says the peer refused or could not
// check this host's SSH credentials (then no other peer is tried: they
// share them).
bool PeerCredentialsFailed(std::string_view output);

}  // namespace dm
