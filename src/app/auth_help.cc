#include "app/auth_help.h"

#include <cstdio>

namespace dm {

const std::string& AuthHelpText() {
  static const std::string text =
      "Authentication Options:\n"
      "  --api-key <key>        API key for authentication\n"
      "  --api-key-file <path>  Read API key from file\n"
      "  --config <file>         Configuration file path\n"
      "  --enable-auth           Enable authentication (if disabled)\n"
      "  --auth-help             Show this help\n"
      "\n"
      "Environment Variables:\n"
      "  SKIFFLE_API_KEY         API key for authentication\n"
      "  SKIFFLE_API_KEY_FILE    File containing API key\n"
      "  SKIFFLE_ENV            Environment (development/production)\n"
      "  SKIFFLE_ALLOW_INSECURE_AUTH  Allow insecure auth (dev only)\n"
      "\n"
      "Security Notes:\n"
      "  - API keys in command line may be visible in process lists\n"
      "  - Environment variables are preferred for automated scripts\n"
      "  - File-based keys should have restricted permissions (600)\n"
      "  - Authentication is mandatory in production environments\n";
  return text;
}

void PrintAuthHelp() { std::fwrite(AuthHelpText().data(), 1, AuthHelpText().size(), stdout); }

}  // namespace dm
