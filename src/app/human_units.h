// Sizes, rates and durations as people read them, shared by the progress
// line and the daemon's pages. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace dm {

// "1.50 GiB", "12.0 MiB", "3.0 KiB", "17 B" (binary units).
std::string IECBytes(int64_t bytes);

// "2:08" below an hour, "1:02:08" from an hour on.
std::string ClockDuration(int64_t seconds);

// A span in one whole unit, rounded to the nearest: "45 s" below a
// minute, "40 min" below an hour, "3 h" below two days, else "4 d".
// Negative spans read as "0 s".
std::string RoughSpan(int64_t seconds);

}  // namespace dm
