/*
 * Tries the API key sources one after another and returns at the first that settles the search. A
 * file that can be read settles it even when trimming leaves nothing; one that cannot be read logs
 * a warning and lets the search go on.
 */
#include "app/key_sources.h"

#include <cstdlib>

#include "common/file_io.h"
#include "common/plain_log.h"
#include "common/printf.h"
#include "common/secure_file.h"
#include "common/utf8.h"

namespace dm {
namespace {

// An unset variable and an empty one both give the empty string, so the search skips either.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string GetAPIKeyFromSources(const Flags& flags) {
  if (!flags.APIKey.empty()) return flags.APIKey;
  if (!flags.APIKeyFile.empty()) {
    Result<std::string> content = ReadRegularFile(flags.APIKeyFile, kMaxKeyFileBytes);
    if (content.ok()) return std::string(TrimUnicodeSpace(*content));
    PlainLogf("Warning: Could not read API key file %s: %v", flags.APIKeyFile, content.error());
  }
  if (std::string key = Getenv("SKIFFLE_API_KEY"); !key.empty()) return key;
  if (std::string path = Getenv("SKIFFLE_API_KEY_FILE"); !path.empty()) {
    Result<std::string> content = SecureFileRead(path, kMaxKeyFileBytes);
    if (content.ok()) return std::string(TrimUnicodeSpace(*content));
    PlainLogf("Warning: Could not read API key file %s: %v", path, content.error());
  }
  return std::string();
}

}  // namespace dm
