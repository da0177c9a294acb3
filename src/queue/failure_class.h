// Failure classes of the job system, the classifier that maps a failed
// attempt (exit code, signal, error text or log tail) to a class, and the
// automatic retry policy per class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dm {

// A string type: the classifier yields the five values below, but records
// written by others may hold any text.
using FailureClass = std::string;

inline constexpr std::string_view kFailureInfrastructure = "infrastructure";
inline constexpr std::string_view kFailureResource = "resource";
inline constexpr std::string_view kFailureData = "data";
inline constexpr std::string_view kFailureCode = "code";
inline constexpr std::string_view kFailureUnknown = "unknown";

// `signal` is the process signal number, if the process was killed by one.
FailureClass ClassifyFailure(int64_t exit_code, std::optional<int> signal,
                             std::string_view log_tail);

// Whether a failure of `cls` may be retried after `retry_count` retries.
bool ShouldAutoRetry(std::string_view cls, int64_t retry_count);

// Seconds to wait before that retry.
int64_t RetryDelayForClass(std::string_view cls, int64_t retry_count);

}  // namespace dm
