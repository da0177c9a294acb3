// The metrics as a scrape reads them: every family of the program's
// registry (the queue metrics, then the program's own) followed by the
// process metrics a Prometheus scrape expects (start time, CPU, memory,
// file descriptors, read from /proc at most every 250 ms), in the
// Prometheus text exposition format. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dm {

// The Content-Type of the exposition.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsExposition();

}  // namespace dm
