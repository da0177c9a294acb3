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
#include <string>
#include <thread>

#include "common/context.h"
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

// The slot lease's name for one serving host: "peer:<host id>".
std::string PeerSlotName(const std::string& host);

}  // namespace dm
