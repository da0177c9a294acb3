/*
 * Turns a CleanupReport into the text of a dry run: the archive lines first, then the datasets
 * that stay, then the totals. It only formats what the report holds and does no input or output
 * itself.
 */
#include "app/cleanup_preview.h"

#include "app/list_table.h"
#include "common/control_escape.h"
#include "common/printf.h"

namespace dm {

namespace {

// Job names come from the callers of fetch: shown with their control
// characters escaped, so that none can add a line.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + EscapeControl(s);
  return out;
}

}  // namespace

std::string FormatCleanupPreview(const CleanupReport& report) {
  std::string out = "Cleanup dry run: nothing is moved or deleted.\n";
  out += report.archived.empty() ? "Would archive nothing.\n" : "Would archive:\n";
  for (const CleanupReport::Archived& a : report.archived) {
    // Sizes are divided by 1024 * 1024, so 1572864 bytes print as 1.50 MB.
    out += Sprintf("%-30s %-8s %10.2f MB    Last access: %s\n", a.name, a.reason,
                   static_cast<double>(a.size_bytes) / 1048576.0, FormatLastAccess(a.last_access));
  }
  // Entries skipped for a reason other than these two add no line.
  for (const CleanupReport::Skipped& s : report.skipped) {
    if (s.why == kSkipHeld) {
      out += Sprintf("Kept in use: %s (held by %s)\n", s.name, Joined(s.holders));
    } else if (s.why == kSkipUnjudged) {
      out += Sprintf("Kept, lookup failed: %s\n", s.name);
    }
  }
  // The divisor is 1024 cubed: 1610612736 bytes print as 1.50 GB.
  out += Sprintf("\nTotal before: %.2f GB\nTotal after:  %.2f GB\n",
                 static_cast<double>(report.total_bytes_before) / 1073741824.0,
                 static_cast<double>(report.total_bytes_after) / 1073741824.0);
  return out;
}

}  // namespace dm
