/*
 * Reads the clock just before and just after the callback, so the time spent logging is not
 * counted.
 */
#include "telemetry/exec_metrics.h"

#include <chrono>
#include <cstdint>

namespace dm {

CommandResult ExecWithMetrics(const Logger& logger, std::string_view description,
                              Duration threshold, const std::function<CommandResult()>& fn,
                              const SteadyNowFunc& now) {
  auto read_clock = [&] { return now ? now() : std::chrono::steady_clock::now(); };
  SteadyTime start = read_clock();
  CommandResult result = fn();
  Duration elapsed = read_clock() - start;
  // Strictly longer: a run of exactly the threshold isn't logged, and with a zero threshold a 1 ns
  // run is, as latency 0.
  if (elapsed > threshold) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (result.ok()) {
      logger.Debug("ssh exec", "latency_ms", ms, "command", description);
    } else {
      logger.Debug("ssh exec", "latency_ms", ms, "command", description, "error",
                   result.status.error());
    }
  }
  return result;
}

}  // namespace dm
