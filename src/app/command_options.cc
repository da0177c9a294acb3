#include "app/command_options.h"

#include <algorithm>

#include "common/printf.h"

namespace dm {

const std::vector<CommandSpec>& CommandSpecs() {
  static const std::vector<CommandSpec> specs = {
      {"fetch", true, {"json"}},
      {"list", false, {"json"}},
      {"cleanup", false, {"json", "dry-run"}},
      {"validate", true, {"json"}},
      {"release", true, {}},
      {"daemon", false, {}},
  };
  return specs;
}

const CommandSpec* FindCommandSpec(std::string_view word) {
  for (const CommandSpec& spec : CommandSpecs()) {
    if (spec.word == word) return &spec;
  }
  return nullptr;
}

Result<CommandWords> ParseCommandWords(const CommandSpec& spec,
                                       const std::vector<std::string>& words) {
  CommandWords out;
  out.word = std::string(spec.word);
  bool names_only = false;
  for (const std::string& word : words) {
    if (!names_only && word == "--") {
      names_only = true;
      continue;
    }
    const bool looks_like_option =
        !names_only && (word.starts_with("--") || (!spec.takes_names && word.starts_with("-")));
    if (!looks_like_option) {
      out.names.push_back(word);
      continue;
    }
    const std::string_view name = std::string_view(word).substr(word.starts_with("--") ? 2 : 1);
    const bool known = word.starts_with("--") && std::find(spec.options.begin(), spec.options.end(),
                                                           name) != spec.options.end();
    if (!known) return Errorf("Unknown option for %s: %s", spec.word, word);
    out.options.emplace(name);
  }
  return out;
}

}  // namespace dm
