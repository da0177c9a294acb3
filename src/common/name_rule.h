// The name rule for every name that becomes part of a path: job names and,
// above all, dataset names, which become directories under the NAS and ML
// data directories. It neither trims nor limits length, and it admits
// blanks, quotes and shell specials, so commands still quote every name.
#pragma once

#include <string_view>

#include "common/result.h"

namespace dm {

// Refuses, first match deciding: the empty name ("job name cannot be
// empty"), a name holding any of / \ < > : " | ? * ("job name contains
// invalid characters: <name>"), and a name holding ".." or being exactly "."
// ("job name contains path traversal: <name>"), since "." names the data
// directory itself.
Status ValidateJobName(std::string_view name);

}  // namespace dm
