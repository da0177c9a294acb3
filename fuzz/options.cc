// The command-line options and the API key sources. The input is words
// separated by NUL bytes; the last one is the content of the key file
// that --api-key-file names. The parser never crashes, what it leaves for
// the command stage is a tail of the words, and the key found is the
// option's text as typed or the key file's text trimmed.
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/flags.h"
#include "app/key_sources.h"
#include "common/utf8.h"
#include "fuzz_target.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = dm::FuzzText(data, size);
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      words.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string key_file_content = words.back();
  words.pop_back();

  dm::FlagParse parse = dm::ParseAuthFlags(words);
  if (parse.exit) return 0;
  FuzzCheck(parse.rest.size() <= words.size());
  for (size_t i = 0; i < parse.rest.size(); ++i) {
    FuzzCheck(parse.rest[i] == words[words.size() - parse.rest.size() + i]);
  }

  unsetenv("SKIFFLE_API_KEY");
  unsetenv("SKIFFLE_API_KEY_FILE");
  dm::Flags flags = parse.flags;
  if (!flags.APIKeyFile.empty()) flags.APIKeyFile = dm::ScratchFile::Get().Write(key_file_content);
  std::string key = dm::GetAPIKeyFromSources(flags);
  if (!flags.APIKey.empty()) {
    FuzzCheck(key == flags.APIKey);
  } else if (!key.empty()) {
    FuzzCheck(key == dm::TrimUnicodeSpace(key_file_content));
  }
  return 0;
}
