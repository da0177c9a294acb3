// The command stage: what runs once start-up has a loaded, checked
// configuration, the API key and the command words. It authenticates the
// caller when the configuration asks for it and checks that the caller
// holds the command's permission, builds the one DataManager of the run,
// sorts out the words after the command word (command_options.h), runs one
// command against it and closes it.
#pragma once

#include <string>
#include <vector>

#include "config/data_config.h"

namespace dm {

// Exit statuses of the program.
inline constexpr int kExitOK = 0;      // the command succeeded
inline constexpr int kExitFailed = 1;  // start-up failed, or the command ran and failed
inline constexpr int kExitUsage = 2;   // malformed option, unknown command, too few words

// `args` holds the program name, then the command word and its arguments.
// Returns the process exit status; start-up failures end the process.
// `config_path` is where `config` was loaded from (the daemon reloads it
// on SIGHUP).
int RunCommandStage(const DataConfig& config, const std::string& api_key,
                    std::vector<std::string> args, const std::string& config_path = "");

}  // namespace dm
