// ExecWithMetrics times one command-running operation and, when it took
// longer than a threshold, writes a DEBUG "ssh exec" record with its latency
// in whole milliseconds, the description and, on failure, the error.
//
//   CommandResult r = ExecWithMetrics(logger, "dataset transfer", Duration::zero(),
//                                     [&] { return ml->ExecContext(ctx, cmd); });
#pragma once

#include <functional>
#include <string_view>

#include "common/context.h"
#include "exec/executor.h"
#include "logging/logger.h"

namespace dm {

// The steady clock's "now"; replaceable so tests need not sleep.
using SteadyNowFunc = std::function<SteadyTime()>;

// Runs `fn` on the calling thread and returns its result unchanged.
CommandResult ExecWithMetrics(const Logger& logger, std::string_view description,
                              Duration threshold, const std::function<CommandResult()>& fn,
                              const SteadyNowFunc& now = nullptr);

}  // namespace dm
