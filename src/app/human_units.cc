/*
 * Formats byte counts and second counts as short text, choosing the unit by comparing the value
 * with fixed limits.
 */
#include "app/human_units.h"

#include <fmt/format.h>

namespace dm {

std::string IECBytes(int64_t n) {
  const double v = static_cast<double>(n);
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.2f} GiB", v / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MiB", v / (1 << 20));
  if (n >= (int64_t{1} << 10)) return fmt::format("{:.1f} KiB", v / (1 << 10));
  return fmt::format("{} B", n);
}

std::string ClockDuration(int64_t seconds) {
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string RoughSpan(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Adding half a unit before the integer division rounds to the nearest.
  auto rounded = [seconds](int64_t unit) { return (seconds + unit / 2) / unit; };
  if (seconds < 60) return fmt::format("{} s", seconds);
  // Stops 30 seconds short of the hour because 3570 would round to 60 min; it reads as 1 h
  // instead, while 3569 is still 59 min.
  if (seconds < 3600 - 30) return fmt::format("{} min", rounded(60));
  if (seconds < 48 * 3600) return fmt::format("{} h", rounded(3600));
  return fmt::format("{} d", rounded(86400));
}

}  // namespace dm
