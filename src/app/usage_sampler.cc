/*
 * Records disk usage from a background thread that alternates between taking a sample and waiting
 * on a ticker, until the context it shares with Stop is cancelled.
 */
#include "app/usage_sampler.h"

#include "app/http/status_gather.h"
#include "common/ticker.h"
#include "storage/usage_series.h"

namespace dm {

UsageSampler::UsageSampler(DataManager& manager, Duration period)
    : UsageSampler(manager, period, Context::WithCancel(manager.context())) {}

UsageSampler::UsageSampler(DataManager& manager, Duration period,
                           std::pair<Context, CancelFunc> ctx)
    : manager_(manager), ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  // With no thread started, Stop finds nothing to join and Sample never reaches the null queue.
  if (manager.task_queue() == nullptr) return;
  thread_ = std::thread([this, period] {
    Ticker ticker(period);
    // Sampling before the first wait gives a point at start instead of one period later.
    do {
      Sample();
    } while (ticker.Wait(ctx_));
  });
}

UsageSampler::~UsageSampler() { Stop(); }

void UsageSampler::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void UsageSampler::Sample() {
  Result<DirectoryListing> listed = manager_.ListDirectory();
  if (!listed.ok()) return;
  const Result<std::vector<PartialCopy>>& copies = listed->copies;
  // If only the partial copies could not be read, the sample still goes in, counting the datasets
  // alone.
  const UsageSample sample{
      Clock::Real().Now().UnixSeconds(),
      UsedBytes(listed->entries, copies.ok() ? *copies : std::vector<PartialCopy>{})};
  UsageSeries series(manager_.task_queue()->GetRedisClient(), StatusHost(manager_.config()));
  if (Status s = series.Append(ctx_, sample); !s.ok()) {
    manager_.logger()
        .Job(ctx_, "data_manager", "")
        .Warn("failed to record the used bytes", "error", s.error());
  }
}

}  // namespace dm
