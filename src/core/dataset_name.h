// The rule for dataset names on top of the common name rule: the names of
// the ML data directory's own folders (.incoming, .archive) are no
// datasets, so a fetch, a validation or an archive of them is refused
// before anything is looked at.
#pragma once

#include <string_view>

#include "common/result.h"

namespace dm {

// ValidateJobName, then "<name> is reserved for the ML data directory's
// own use" for the names of its folders.
Status ValidateDatasetName(std::string_view name);

}  // namespace dm
