// The text that `cleanup --dry-run` prints on standard output: one line per
// dataset the cleanup would archive now, with its reason, size and last
// access, the datasets it would leave in use, and the total before and
// after.
#pragma once

#include <string>

#include "core/cleanup_report.h"

namespace dm {

std::string FormatCleanupPreview(const CleanupReport& report);

}  // namespace dm
