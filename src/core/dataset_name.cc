/*
 * Applies the common name rule first, then refuses the two reserved folder names by exact match,
 * so longer names containing them pass this second check.
 */
#include "core/dataset_name.h"

#include "common/name_rule.h"
#include "common/printf.h"
#include "core/commands.h"

namespace dm {

Status ValidateDatasetName(std::string_view name) {
  if (Status st = ValidateJobName(name); !st.ok()) return st;
  if (name == kStagingDirName || name == kArchiveDirName) {
    return Errorf("%s is reserved for the ML data directory's own use", name);
  }
  return OkStatus();
}

}  // namespace dm
