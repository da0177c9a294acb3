#include "app/command_stage.h"

namespace dm {

// The authentication gate and the commands are not wired in yet: start-up
// ends here, successfully.
int RunCommandStage(const DataConfig& /*config*/, const std::string& /*api_key*/,
                    std::vector<std::string> /*args*/) {
  return 0;
}

}  // namespace dm
