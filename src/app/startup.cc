#include "app/startup.h"

#include <cstdio>

#include "app/auth_help.h"
#include "app/command_help.h"
#include "app/command_options.h"
#include "app/command_stage.h"
#include "app/flags.h"
#include "app/key_sources.h"
#include "app/version.h"
#include "common/plain_log.h"
#include "config/data_config.h"
#include "config/validate_auth_config.h"

namespace dm {
namespace {

void WriteTo(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

const std::string& UsageText() {
  static const std::string text =
      "Usage:\n"
      "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] fetch [--json] "
      "<job-name> <dataset> [dataset...]\n"
      "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] list [--json]\n"
      "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] cleanup [--dry-run] "
      "[--json]\n"
      "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] validate [--json] "
      "<dataset>\n"
      "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] release <job-name> "
      "<dataset> [dataset...]\n"
      "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] daemon\n"
      "  data_manager help [<command>]\n"
      "  data_manager --version\n"
      "\n";
  return text;
}

std::string TakeConfigPath(const Flags& flags, std::vector<std::string>& args) {
  std::string path = flags.ConfigFile.empty() ? kDefaultConfigPath : flags.ConfigFile;
  if (args.size() >= 3 && args[1] == "--config") {
    path = args[2];
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  return path;
}

namespace {

// The usage and the authentication help on standard output; `status`.
int ShowUsage(int status) {
  WriteTo(stdout, UsageText());
  PrintAuthHelp();
  std::fflush(stdout);
  return status;
}

// The help of one command on standard output, status 0; an unknown word
// is a usage error (status 2) with a suggestion when one is near.
int ShowCommandHelp(const std::string& word) {
  if (std::optional<std::string> text = CommandHelpText(word)) {
    WriteTo(stdout, *text);
    return 0;
  }
  ReportUnknownCommand(word);
  return kExitUsage;
}

}  // namespace

int RunMain(std::vector<std::string> args) {
  if (args.empty()) args.emplace_back("data_manager");

  FlagParse parsed = ParseAuthFlags(std::vector<std::string>(args.begin() + 1, args.end()));
  // A help request shows the usage, not nothing.
  if (parsed.help) return ShowUsage(0);
  if (parsed.exit) {
    if (!parsed.error_line.empty()) WriteTo(stderr, parsed.error_line);
    return parsed.exit_status;
  }
  const Flags& flags = parsed.flags;
  if (flags.ShowVersion) {
    WriteTo(stdout, VersionLine());
    return 0;
  }

  Result<FlagsVerdict> verdict = ValidateFlags(flags);
  if (!verdict.ok()) Fatalf("Authentication flag error: %v", verdict.error());
  if (*verdict == FlagsVerdict::kHelpShown) {
    std::fflush(stdout);
    return 0;
  }

  std::string api_key = GetAPIKeyFromSources(flags);

  if (args.size() == 1) {
    return ShowUsage(1);
  }

  std::string config_path = TakeConfigPath(flags, args);

  // The command word is the first word after the leading options, so that
  // "--api-key <key> list" runs list as the usage text promises. With no
  // word left (say "--config <file>" alone) the usage is shown as for an
  // empty command line.
  std::vector<std::string> command = {args[0]};
  command.insert(command.end(), parsed.rest.begin(), parsed.rest.end());
  if (command.size() == 1) {
    return ShowUsage(1);
  }

  // Help needs no configuration and connects nowhere: "help", "help
  // <command>" and "<command> --help" (before a "--").
  if (command[1] == "help") {
    return command.size() == 2 ? ShowUsage(0) : ShowCommandHelp(command[2]);
  }
  if (FindCommandSpec(command[1]) != nullptr) {
    for (size_t i = 2; i < command.size() && command[i] != "--"; ++i) {
      if (command[i] == "--help") return ShowCommandHelp(command[1]);
    }
  }

  std::vector<std::string> unknown_keys;
  Result<DataConfig> config = LoadDataConfig(config_path, &unknown_keys);
  if (!config.ok()) Fatalf("Failed to load config: %v", config.error());
  for (const std::string& warning : ConfigKeyTypoWarnings(unknown_keys)) PlainLog(warning);
  if (Status s = ValidateAuthConfig(config->Auth); !s.ok()) {
    Fatalf("Invalid authentication configuration: %v", s.error());
  }
  if (Status s = config->Validate(); !s.ok()) Fatalf("Invalid configuration: %v", s.error());

  return RunCommandStage(*config, api_key, std::move(command), config_path);
}

}  // namespace dm
