/*
 * Builds the text of the dataset table, short and long, by appending to one string. Both forms
 * share the header, the row and the total line, so they agree on every dataset; the long form adds
 * detail lines under the rows and further sections after the total. The caller passes in the
 * current time, so the output depends on the arguments and, for times that carry no zone, on the
 * host's.
 */
#include "app/list_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/control_escape.h"
#include "common/printf.h"

namespace dm {

std::string FormatLastAccess(Time t) {
  if (IsZeroTime(t)) return "unknown";
  const CivilTime lt = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

namespace {

constexpr const char* kTableHeader = "Datasets on ML server:\n======================\n";

// MB here means 1048576 bytes, so 1572864 prints as 1.50. A name longer than 30 characters is not
// cut; it pushes the rest of its row to the right.
void AppendRow(std::string& out, const DatasetInfo& d) {
  out += Sprintf("%-30s %10.2f MB    Last access: %s\n", d.name,
                 static_cast<double>(d.size_bytes) / 1048576.0, FormatLastAccess(d.last_access));
}

std::string TotalLine(__int128 total) {
  return Sprintf("\nTotal: %.2f GB\n", static_cast<double>(total) / 1073741824.0);
}

}  // namespace

std::string FormatDatasetTable(const std::vector<DatasetInfo>& datasets) {
  std::string out = kTableHeader;
  // Recorded sizes come from shared records; a wide sum cannot overflow.
  __int128 total = 0;
  for (const DatasetInfo& d : datasets) {
    AppendRow(out, d);
    total += d.size_bytes;
  }
  return out + TotalLine(total);
}

// The total sums the entries alone. `now` serves only to work out the ages of the partial copies.
std::string FormatLongListing(const std::vector<DatasetEntry>& entries,
                              const std::vector<PartialCopy>& copies, Time now,
                              const std::optional<HeldExcess>& excess) {
  std::string out = kTableHeader;
  __int128 total = 0;
  for (const DatasetEntry& e : entries) {
    AppendRow(out, e.info);
    total += e.info.size_bytes;
    if (!e.judged) out += "    Lookup failed: " + EscapeControl(e.lookup_error) + "\n";
    for (const DatasetHolder& h : e.holders) {
      out += Sprintf("    Held by %s until %s\n", EscapeControl(h.job), FormatLastAccess(h.expiry));
    }
  }
  out += TotalLine(total);
  out += FormatIncomingSection(copies, now);
  if (excess) {
    std::string names;
    // The names are joined first and escaped together in the next step, so a line break in one
    // cannot split the line.
    for (const std::string& n : excess->datasets) names += (names.empty() ? "" : ", ") + n;
    out += Sprintf("\nSize budget exceeded by datasets in use: %.2f GB over max_size_gb (%s)\n",
                   static_cast<double>(excess->over_bytes) / 1073741824.0, EscapeControl(names));
  }
  return out;
}

std::string FormatAge(Duration age) {
  // The clamp turns a negative age, from a time ahead of `now`, into 0. An age of 50 hours is 3000
  // minutes: 3000 / 1440 gives 2 days and 3000 / 60 % 24 gives 2 hours, so "2d 2h".
  const int64_t minutes =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::minutes>(age).count());
  const int64_t days = minutes / (24 * 60), hours = minutes / 60 % 24, mins = minutes % 60;
  if (days > 0) return fmt::format("{}d {}h", days, hours);
  if (hours > 0) return fmt::format("{}h {}m", hours, mins);
  return fmt::format("{}m", mins);
}

std::string FormatIncomingSection(const std::vector<PartialCopy>& copies, Time now) {
  if (copies.empty()) return "";
  std::string out = "\nIncoming:\n";
  for (const PartialCopy& c : copies) {
    out += Sprintf("%-30s %10.2f MB    Age: %s\n", EscapeControl(c.name),
                   static_cast<double>(c.size_bytes) / 1048576.0, FormatAge(now - c.last_attempt));
  }
  return out;
}

}  // namespace dm
