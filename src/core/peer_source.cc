/*
 * Finds hosts that hold the wanted version of a dataset and builds the shell command that copies
 * from one of them. FindPeerSources matches the recorded digests, then reads the card of each
 * match and keeps the reachable ones. A chosen peer goes to PeerTransferCommand, which uses cp or
 * rsync depending on whether the card has an address. PeerCredentialsFailed reads the output of a
 * failed copy.
 */
#include "core/peer_source.h"

#include <algorithm>
#include <random>

#include "common/path.h"
#include "common/shell_quote.h"

namespace dm {

bool Reachable(const PeerCard& card, bool ml_local) {
  return !card.data_dir.empty() && (ml_local || !card.address.empty());
}

Result<std::vector<PeerSource>> FindPeerSources(const Context& ctx, DatasetVersions& versions,
                                                std::string_view name, std::string_view self,
                                                std::string_view version, bool ml_local) {
  std::vector<PeerSource> out;
  if (version.empty()) return out;
  Result<std::map<std::string, std::string>> copies = versions.Copies(ctx, name);
  if (!copies.ok()) return copies.error();
  for (const auto& [host, digest] : *copies) {
    // Filtering on the digest first saves reading the cards of hosts that could not be used
    // anyway.
    if (host == self || digest != version) continue;
    Result<std::optional<PeerCard>> card = versions.GetPeerCard(ctx, host);
    // A card that cannot be read fails the whole search, while a card that does not exist only
    // rules out its host.
    if (!card.ok()) return card.error();
    if (!card->has_value() || !Reachable(**card, ml_local)) continue;
    out.push_back({host, **card});
  }
  std::random_device seed;
  std::mt19937 rng(seed());
  // The map yields hosts in key order, so without the shuffle every fetch would try the same peer
  // first.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::string PeerTransferCommand(const TransferPlan& plan, const PeerSource& peer,
                                std::string_view peer_user, std::string_view name) {
  const std::string from = JoinPath(peer.card.data_dir, name);
  const std::string staging = shellQuote(plan.staging);
  if (peer.card.address.empty()) {
    // cp removes nothing, so leftovers of an earlier attempt are deleted first; -mindepth 1 spares
    // the staging directory itself. The "/." copies the contents, hidden files included, and not
    // the directory.
    return BoundToCallerCommand("find " + staging + " -mindepth 1 -delete && cp -r " +
                                shellQuote(from) + "/. " + staging + "/");
  }
  // An IPv6 address goes in brackets, or its colons would end the host.
  const std::string host = peer.card.address.find(':') != std::string::npos
                               ? "[" + peer.card.address + "]"
                               : peer.card.address;
  // Double quotes: the login environment's RSYNC_RSH is expanded as one
  // word, which rsync splits as it splits RSYNC_RSH itself.
  const std::string rsh = "-e \"${RSYNC_RSH:-ssh} -p " + std::to_string(peer.card.port) +
                          " -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=5"
                          " -o ServerAliveCountMax=3\"";
  // The slash after the source makes rsync copy the contents into staging; without it they would
  // land in a subdirectory named after the dataset.
  return BoundToCallerCommand("rsync -a --delete --timeout=30 " + rsh + " " +
                              shellQuote(peer_user) + "@" + shellQuote(host) + ":" +
                              shellQuote(from) + "/ " + staging + "/");
}

// Looks for the phrases anywhere in the output, since other lines may surround them.
bool PeerCredentialsFailed(std::string_view output) {
  for (std::string_view sign : {"Permission denied", "Host key verification failed",
                                "No more authentication methods"}) {
    if (output.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace dm
