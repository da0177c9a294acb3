// PeerUploadSlot is a fetch's turn to copy from one peer: a host serves at
// most peer_max_uploads (its card's) copies at once, counted by a
// SlotLease named "peer:<host id>" that every host on the same Redis
// shares. TryTake never waits: a peer whose slots are all taken is passed
// over (the fetch tries another source and may come back to it). While
// the slot is held a thread of its own renews it every third of the lease,
// so a fetch that is killed or cut off frees it within the lease. A peer
// copy takes no NAS transfer slot.
//
// One object per copy, used by the thread that made it; the destructor
// stops the renewals and gives the slot back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "core/peer_source.h"
#include "logging/logger.h"
#include "redis/slot_lease.h"

namespace dm {

class RedisClient;

inline constexpr std::chrono::seconds kPeerUploadLease(30);

class PeerUploadSlot {
 public:
  // A held slot of `peer`'s `capacity` (taken for `self`), or null when
  // they are all taken. Without a client, or when Redis cannot be reached,
  // the copy goes on uncounted (a slot that is not held).
  static std::unique_ptr<PeerUploadSlot> TryTake(const Context& ctx,
                                                 std::shared_ptr<RedisClient> client,
                                                 const std::string& peer, int64_t capacity,
                                                 const std::string& self, const Logger& log,
                                                 std::chrono::milliseconds lease = kPeerUploadLease);
  ~PeerUploadSlot();
  PeerUploadSlot(const PeerUploadSlot&) = delete;
  PeerUploadSlot& operator=(const PeerUploadSlot&) = delete;

  bool held() const { return lease_ != nullptr; }

 private:
  explicit PeerUploadSlot(Logger log) : log_(std::move(log)) {}

  Logger log_;
  std::unique_ptr<SlotLease> lease_;
  CancelFunc stop_;
  std::thread renewer_;
};

// An upload slot of one of `candidates` (tried in their order, `failed`
// hosts skipped), and the peer it belongs to: a peer that serves nobody
// first, only then a busy one with a slot free. Two copies from one peer
// share its link, so each ends later than alone, and so does the time the
// first of them can serve others itself. Null when every slot is taken.
struct TakenUpload {
  std::unique_ptr<PeerUploadSlot> slot;
  PeerSource peer;
};
std::optional<TakenUpload> TakeUploadSlot(const Context& ctx, std::shared_ptr<RedisClient> client,
                                          const std::vector<PeerSource>& candidates,
                                          const std::set<std::string>& failed,
                                          const std::string& self, const Logger& log,
                                          std::chrono::milliseconds lease = kPeerUploadLease);

// The slot lease's name for one serving host: "peer:<host id>".
std::string PeerSlotName(const std::string& host);

}  // namespace dm
