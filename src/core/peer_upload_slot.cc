/*
 * Counts the copies a peer is serving, through a lease in Redis named after that peer.
 * TakeUploadSlot goes through the candidates and calls TryTake for each until one accepts. A taken
 * slot renews its lease from its own thread, and its destructor stops the thread and gives the
 * lease back.
 */
#include "core/peer_upload_slot.h"

#include <algorithm>

#include "core/nas_transfer_slot.h"

namespace dm {

std::string PeerSlotName(const std::string& host) { return "peer:" + host; }

// A null result means the peer is full. A slot without a lease means that nothing could be
// counted, for want of a client or of an answer from Redis, and that the copy may go ahead.
std::unique_ptr<PeerUploadSlot> PeerUploadSlot::TryTake(const Context& ctx,
                                                        std::shared_ptr<RedisClient> client,
                                                        const std::string& peer,
                                                        int64_t capacity, const std::string& self,
                                                        const Logger& log,
                                                        std::chrono::milliseconds lease) {
  std::unique_ptr<PeerUploadSlot> slot(new PeerUploadSlot(log));
  if (client == nullptr) return slot;
  // A capacity below one is raised to one, so a peer's card cannot shut out every copy.
  auto l = std::make_unique<SlotLease>(std::move(client), PeerSlotName(peer),
                                       std::max<int64_t>(capacity, 1), lease, NewSlotToken(self));
  Result<SlotTurn> turn = l->TakeOrWait(ctx);
  if (!turn.ok()) {
    log.Warn("cannot reach Redis for a peer upload slot; copying uncounted", "source", peer,
             "error", turn.error());
    return slot;
  }
  if (!turn->held) {
    // Never queue on a peer: give the place up at once.
    GiveBackSlot(*l, log, "place in a peer's upload queue");
    return nullptr;
  }
  // Set before the thread starts, as the thread reads it through the raw pointer. That pointer
  // stays valid because the destructor joins the thread first.
  slot->lease_ = std::move(l);
  auto [renew_ctx, stop] = Context::WithCancel(Context::Background());
  slot->stop_ = stop;
  slot->renewer_ = std::thread([s = slot.get(), renew_ctx = renew_ctx] {
    // A renewal that fails only costs the count: the copy goes on.
    while (!renew_ctx.WaitFor(s->lease_->lease() / 3)) (void)s->lease_->Renew(renew_ctx);
  });
  return slot;
}

// With peer A allowing 3 uploads and peer B 1, the first pass asks both with a capacity of 1, and
// the second asks only A, with 3. Within a pass the order of `candidates` decides.
std::optional<TakenUpload> TakeUploadSlot(const Context& ctx, std::shared_ptr<RedisClient> client,
                                          const std::vector<PeerSource>& candidates,
                                          const std::set<std::string>& failed,
                                          const std::string& self, const Logger& log,
                                          std::chrono::milliseconds lease) {
  // First the idle peers: asked with a capacity of one, a peer's slot
  // lease grants only when none of its slots is held.
  for (const bool idle_only : {true, false}) {
    for (const PeerSource& p : candidates) {
      // Hosts in `failed` are passed over in both rounds, so a caller can ask again after a failed
      // copy.
      if (failed.count(p.host) != 0) continue;
      const int64_t capacity = idle_only ? 1 : p.card.max_uploads;
      if (!idle_only && capacity <= 1) continue;  // already tried as idle
      auto slot = PeerUploadSlot::TryTake(ctx, client, p.host, capacity, self, log, lease);
      // An uncounted slot is accepted too, so when Redis is unreachable the first candidate that
      // has not failed is used.
      if (slot != nullptr) return TakenUpload{std::move(slot), p};
    }
  }
  // Every remaining peer was full or had failed.
  return std::nullopt;
}

PeerUploadSlot::~PeerUploadSlot() {
  if (lease_ == nullptr) return;
  // The thread must have ended before the release, or a renewal could overlap with it.
  stop_();
  if (renewer_.joinable()) renewer_.join();
  GiveBackSlot(*lease_, log_, "peer upload slot");
}

}  // namespace dm
