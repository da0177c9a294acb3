// The command stage: what runs once start-up has a loaded, checked
// configuration, the API key and the argument list (program name first,
// a leading "--config <file>" pair already removed).
#pragma once

#include <string>
#include <vector>

#include "config/data_config.h"

namespace dm {

// Returns the process exit status.
int RunCommandStage(const DataConfig& config, const std::string& api_key,
                    std::vector<std::string> args);

}  // namespace dm
