// This process's own storage I/O counters, read from /proc/self/io where the
// system offers it, and the difference of two readings. The counters cover
// this process only, not commands it runs on other hosts.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace dm {

// Cumulative bytes this process caused to be fetched from and sent to
// storage since it started.
struct IOStats {
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  bool operator==(const IOStats&) const = default;
};

inline constexpr std::string_view kProcSelfIO = "/proc/self/io";

// Reads the "read_bytes:" and "write_bytes:" lines of the counters file (the
// last of each wins; a missing one counts 0). Fails with the opening or
// reading error, also for a line longer than 64 KiB.
Result<IOStats> ReadProcessIO(std::string_view path = kProcSelfIO);

// The unsigned decimal after the one colon of a "name: value" line; 0 when
// the line has no colon or more than one, or the value is not a number that
// fits in 64 bits.
uint64_t parseUintField(std::string_view line);

// after - before per field, 0 where a counter went backwards.
IOStats DiffIO(IOStats before, IOStats after);

}  // namespace dm
