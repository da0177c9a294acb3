/*
 * Decides whether a name may serve as a path element by running three checks in a fixed order and
 * returning at the first that fails.
 */
#include "common/name_rule.h"

#include "common/printf.h"

namespace dm {

Status ValidateJobName(std::string_view name) {
  if (name.empty()) return Error("job name cannot be empty");
  if (name.find_first_of("/\\<>:\"|?*") != std::string_view::npos) {
    return Errorf("job name contains invalid characters: %s", name);
  }
  if (name == "." || name.find("..") != std::string_view::npos) {
    return Errorf("job name contains path traversal: %s", name);
  }
  return OkStatus();
}

}  // namespace dm
