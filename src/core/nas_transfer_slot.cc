/*
 * Takes a lease in Redis before a NAS copy, keeps it alive while the copy runs and gives it back
 * afterwards. Wait polls TakeOrWait until a turn is held, then moves the lease into the slot and
 * starts a thread in KeepRenewing. The destructor stops that thread, joins it and releases the
 * lease. On the ways out of Wait without a turn, lease_ stays null, which is what makes the slot
 * count as not held and its destructor do nothing.
 */
#include "core/nas_transfer_slot.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "common/printf.h"
#include "config/host_id.h"

namespace dm {

namespace {

// A waiter asks again this often (at most), which also keeps its place.
constexpr std::chrono::milliseconds kMaxPoll(500);
// Giving the slot back after the copy, whatever became of its context.
constexpr std::chrono::seconds kReleaseTimeout(5);

}  // namespace

// The counter separates calls within one process, and the random part separates processes that get
// the same pid one after the other. The first call in process 40 on host "a" gives "a:40:1:" and a
// random hex number.
std::string NewSlotToken(const std::string& host) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return Sprintf("%s:%d:%d:%x", host.empty() ? "host" : host, static_cast<int>(::getpid()),
                 static_cast<int64_t>(++counter), static_cast<uint32_t>(rd()));
}

NasSlotOptions NasSlotOptionsOf(const DataConfig& config) {
  NasSlotOptions o;
  o.max_transfers = config.NASMaxTransfers;
  // A lease of zero or less becomes one second, so the intervals derived from it, a sixth for
  // polling and a third for renewing, stay above zero.
  o.lease = std::chrono::seconds(std::max<int64_t>(config.NASTransferLeaseSeconds, 1));
  o.nas_host = config.NASHost;
  o.nas_data_dir = config.NASDataDir;
  o.host = HostIDOf(config);
  return o;
}

std::string NasSlotName(const std::string& nas_host, const std::string& nas_data_dir) {
  return "nas:" + nas_host + ":" + nas_data_dir;
}

Result<std::unique_ptr<NasTransferSlot>> NasTransferSlot::Wait(const Context& ctx,
                                                               std::shared_ptr<RedisClient> client,
                                                               const NasSlotOptions& options,
                                                               const Logger& log,
                                                               const std::function<bool()>& leave) {
  std::unique_ptr<NasTransferSlot> slot(new NasTransferSlot(log));
  if (options.max_transfers <= 0 || client == nullptr) return slot;
  auto lease = std::make_unique<SlotLease>(
      std::move(client), NasSlotName(options.nas_host, options.nas_data_dir), options.max_transfers,
      options.lease, NewSlotToken(options.host));
  // A lease of 30 s allows 5 s between asks, so the 500 ms limit applies; a lease of 1 s gives 166
  // ms, so several asks fit into one lease.
  const auto poll = std::min<std::chrono::milliseconds>(kMaxPoll, options.lease / 6);
  bool logged = false;
  for (;;) {
    Result<SlotTurn> turn = lease->TakeOrWait(ctx);
    if (!turn.ok()) {
      // An ended context can also make the Redis call fail, so it is checked first: it fails the
      // wait, while other errors let the copy go on uncapped.
      if (auto err = ctx.Err()) return Errorf("waiting for a NAS transfer slot: %w", *err);
      log.Warn("cannot reach Redis for a NAS transfer slot; copying without the cap", "error",
               turn.error());
      return slot;
    }
    if (turn->held) {
      // A peer may have turned up between the last ask and this turn (the
      // copy that freed the slot records itself as one before it does).
      if (logged && leave && leave()) {
        GiveBackSlot(*lease, log, "NAS transfer slot");
        slot->left_ = true;
        return slot;
      }
      break;
    }
    if (!logged) {
      log.Info("waiting for a NAS transfer slot", "position", turn->position, "transfers",
               turn->holders, "nas_max_transfers", options.max_transfers);
      logged = true;
    }
    // The wait is cut short when the context ends, and only then is there an error to read from
    // it.
    if (ctx.WaitFor(poll)) return Errorf("waiting for a NAS transfer slot: %w", *ctx.Err());
    // Asked right before the next turn, so another source found meanwhile
    // wins over a NAS slot freed meanwhile.
    if (leave && leave()) {
      GiveBackSlot(*lease, log, "place in the NAS queue");
      slot->left_ = true;
      return slot;
    }
  }
  if (logged) log.Info("NAS transfer slot taken");
  // The lease must be in place before the thread starts, since KeepRenewing reads it at once. The
  // renewals get a context of their own, so the end of the caller's context does not stop them;
  // the destructor does.
  slot->lease_ = std::move(lease);
  auto [renew_ctx, stop] = Context::WithCancel(Context::Background());
  slot->renew_ctx_ = renew_ctx;
  slot->stop_ = stop;
  slot->renewer_ = std::thread([s = slot.get()] { s->KeepRenewing(); });
  return slot;
}

void NasTransferSlot::KeepRenewing() {
  bool failing = false, lost = false;
  // With a lease of 30 s this renews every 10 s, so a single failed renewal leaves time for
  // another before the lease runs out.
  while (!renew_ctx_.WaitFor(lease_->lease() / 3)) {
    Result<SlotTurn> turn = lease_->Renew(renew_ctx_);
    // A renewal interrupted by the destructor is not a failure worth a warning.
    if (renew_ctx_.Done()) return;
    if (!turn.ok()) {
      // The flags limit warnings to one per run of failures or losses; a renewal that works again
      // resets them, so a later run is logged anew.
      if (!failing) {
        log_.Warn("could not renew the NAS transfer slot; the copy goes on", "error", turn.error());
      }
      failing = true;
      continue;
    }
    failing = false;
    if (!turn->held && !lost) {
      log_.Warn("NAS transfer slot lost to its lease; the copy goes on");
    }
    lost = !turn->held;
  }
}

NasTransferSlot::~NasTransferSlot() {
  if (lease_ == nullptr) return;
  // The order matters: without the stop the join would not return, and without the join a renewal
  // could still be using the lease while it is released.
  stop_();
  if (renewer_.joinable()) renewer_.join();
  GiveBackSlot(*lease_, log_, "NAS transfer slot");
}

void GiveBackSlot(SlotLease& lease, const Logger& log, std::string_view what) {
  // The caller's context may have ended already, so the release has its own, whose timeout limits
  // how long a destructor can block.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kReleaseTimeout);
  if (Status st = lease.Release(ctx); !st.ok()) {
    log.Warn("could not give back the " + std::string(what) + "; it frees itself within its lease",
             "error", st.error());
  }
  cancel();
}

}  // namespace dm
