#include "app/list_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/printf.h"

namespace dm {

std::string FormatLastAccess(Time t) {
  if (IsZeroTime(t)) return "unknown";
  const CivilTime lt = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

std::string FormatDatasetTable(const std::vector<DatasetInfo>& datasets,
                               const std::vector<std::vector<std::string>>& holders) {
  std::string out = "Datasets on ML server:\n======================\n";
  // Recorded sizes come from shared records; a wide sum cannot overflow.
  __int128 total = 0;
  for (size_t i = 0; i < datasets.size(); ++i) {
    const DatasetInfo& d = datasets[i];
    out += Sprintf("%-30s %10.2f MB    Last access: %s", d.name,
                   static_cast<double>(d.size_bytes) / 1048576.0, FormatLastAccess(d.last_access));
    if (i < holders.size() && !holders[i].empty()) {
      std::string jobs;
      for (const std::string& j : holders[i]) jobs += (jobs.empty() ? "" : ", ") + j;
      out += "    Held by: " + jobs;
    }
    out += "\n";
    total += d.size_bytes;
  }
  out += Sprintf("\nTotal: %.2f GB\n", static_cast<double>(total) / 1073741824.0);
  return out;
}

std::string FormatAge(Duration age) {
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
    out += Sprintf("%-30s %10.2f MB    Age: %s\n", c.name,
                   static_cast<double>(c.size_bytes) / 1048576.0, FormatAge(now - c.last_attempt));
  }
  return out;
}

}  // namespace dm
