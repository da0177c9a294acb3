#include "app/key_sources.h"

#include <cstdlib>

#include "common/file_io.h"
#include "common/plain_log.h"
#include "common/printf.h"
#include "common/secure_file.h"
#include "common/utf8.h"

namespace dm {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // one past the last byte that is not white space
  bool seen = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    int32_t cp = DecodeUtf8(text, i, len);
    if (!IsSpaceRune(cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  if (!seen) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string GetAPIKeyFromSources(const Flags& flags) {
  if (!flags.APIKey.empty()) return flags.APIKey;
  if (!flags.APIKeyFile.empty()) {
    Result<std::string> content = ReadWholeFile(flags.APIKeyFile);
    if (content.ok()) return std::string(TrimUnicodeSpace(*content));
    PlainLogf("Warning: Could not read API key file %s: %v", flags.APIKeyFile, content.error());
  }
  if (std::string key = Getenv("SKIFFLE_API_KEY"); !key.empty()) return key;
  if (std::string path = Getenv("SKIFFLE_API_KEY_FILE"); !path.empty()) {
    Result<std::string> content = SecureFileRead(path);
    if (content.ok()) return std::string(TrimUnicodeSpace(*content));
    PlainLogf("Warning: Could not read API key file %s: %v", path, content.error());
  }
  return std::string();
}

}  // namespace dm
