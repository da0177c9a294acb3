#include "app/list_table.h"

#include <fmt/format.h>

#include "common/printf.h"

namespace dm {

std::string FormatLastAccess(Time t) {
  if (IsZeroTime(t)) return "unknown";
  const CivilTime lt = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second);
}

std::string FormatDatasetTable(const std::vector<DatasetInfo>& datasets) {
  std::string out = "Datasets on ML server:\n======================\n";
  int64_t total = 0;
  for (const DatasetInfo& d : datasets) {
    out += Sprintf("%-30s %10.2f MB    Last access: %s\n", d.name,
                   static_cast<double>(d.size_bytes) / 1048576.0, FormatLastAccess(d.last_access));
    total += d.size_bytes;
  }
  out += Sprintf("\nTotal: %.2f GB\n", static_cast<double>(total) / 1073741824.0);
  return out;
}

}  // namespace dm
