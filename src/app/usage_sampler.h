// UsageSampler appends the ML data directory's used bytes (the listed
// datasets and the partial copies) to the host's usage series in Redis
// once at start and then every period, from its own thread, until Stop or
// the end of the manager's lifetime context. A sample that cannot be taken
// (the listing fails, Redis is away) is skipped; the chart shows the gap.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include "common/context.h"
#include "core/data_manager.h"

namespace dm {

inline constexpr auto kUsageSamplePeriod = std::chrono::minutes(1);

class UsageSampler {
 public:
  // Starts sampling; does nothing without a Redis.
  explicit UsageSampler(DataManager& manager, Duration period = kUsageSamplePeriod);
  ~UsageSampler();  // Stop()
  UsageSampler(const UsageSampler&) = delete;
  UsageSampler& operator=(const UsageSampler&) = delete;

  // Ends the thread (a sample under way finishes first). Idempotent.
  void Stop();

 private:
  UsageSampler(DataManager& manager, Duration period, std::pair<Context, CancelFunc> ctx);
  void Sample();

  DataManager& manager_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace dm
