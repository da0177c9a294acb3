// NasTransferSlot is a fetch's turn to copy from the NAS when the fleet
// caps the copies one NAS serves at once (nas_max_transfers): one slot of
// a SlotLease named after the NAS (nas_host and nas_data_dir), shared by
// every host on the same Redis. Waiting takes its turn first come, first
// served and ends with the caller's context (the fetch's deadline). While
// the slot is held a thread of its own renews it every third of the
// lease, so a fetch that is killed or cut off frees it within the lease.
//
// Redis trouble never fails a fetch: when Redis cannot be reached the
// copy goes on without the cap (with a warning), and a renewal that fails
// or finds the slot lost is logged once while the copy goes on.
//
// One object per copy, used by the thread that made it; the destructor
// stops the renewals and gives the slot back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/result.h"
#include "config/data_config.h"
#include "logging/logger.h"
#include "redis/slot_lease.h"

namespace dm {

class RedisClient;

struct NasSlotOptions {
  // Copies at once across the fleet; 0: no cap.
  int64_t max_transfers = 0;
  std::chrono::milliseconds lease = std::chrono::seconds(30);
  std::string nas_host;
  std::string nas_data_dir;
  // Who waits (the host's id), for the token.
  std::string host;
};

// The cap, lease and NAS of a configuration.
NasSlotOptions NasSlotOptionsOf(const DataConfig& config);

// Gives `lease`'s slot or place back within a few seconds, whatever
// became of the copy's context; a failure is one warning naming `what`
// (the lease frees it anyway).
void GiveBackSlot(SlotLease& lease, const Logger& log, std::string_view what);

// A slot holder's token: "<host>:<pid>:<n>:<random>", unique across
// processes and hosts.
std::string NewSlotToken(const std::string& host);

// The slot lease's name for one NAS: "nas:<nas_host>:<nas_data_dir>".
std::string NasSlotName(const std::string& nas_host, const std::string& nas_data_dir);

class NasTransferSlot {
 public:
  // Waits for a slot. Without a cap or without a client the slot is not
  // held and nothing waits. Fails only when `ctx` ends first.
  // `leave`, when given, is asked after each turn that found no free slot,
  // and once more when a slot comes free after waiting: when it says true
  // the fetch gives up its place in the queue or the slot (it found
  // another source) and gets a slot that is not held, with left() true.
  static Result<std::unique_ptr<NasTransferSlot>> Wait(
      const Context& ctx, std::shared_ptr<RedisClient> client, const NasSlotOptions& options,
      const Logger& log, const std::function<bool()>& leave = {});
  ~NasTransferSlot();
  NasTransferSlot(const NasTransferSlot&) = delete;
  NasTransferSlot& operator=(const NasTransferSlot&) = delete;

  // True when the slot counts against the cap.
  bool held() const { return lease_ != nullptr; }
  // True when the wait ended because `leave` said so.
  bool left() const { return left_; }

 private:
  explicit NasTransferSlot(Logger log) : log_(std::move(log)) {}
  void KeepRenewing();

  Logger log_;
  std::unique_ptr<SlotLease> lease_;
  bool left_ = false;
  Context renew_ctx_ = Context::Background();
  CancelFunc stop_;
  std::thread renewer_;
};

}  // namespace dm
