/*
 * Keeps the table of command words and sorts the words after one of them into options and names.
 * The table drives the lookup, the suggestion for a mistyped word and the parser, whose treatment
 * of other words depends on the spec's OtherWords value.
 */
#include "app/command_options.h"

#include <algorithm>

#include "common/nearest_word.h"
#include "common/plain_log.h"
#include "common/printf.h"

namespace dm {

const std::vector<CommandSpec>& CommandSpecs() {
  static const std::vector<CommandSpec> specs = {
      {"fetch", OtherWords::kNames, {"json"}},
      {"list", OtherWords::kIgnored, {"json", "long"}},
      {"cleanup", OtherWords::kRefused, {"json", "dry-run"}},
      {"validate", OtherWords::kNames, {"json"}},
      {"release", OtherWords::kNames, {}},
      {"fleet", OtherWords::kRefused, {"json"}},
      {"locate", OtherWords::kNames, {"json"}},
      {"daemon", OtherWords::kIgnored, {}},
  };
  return specs;
}

const CommandSpec* FindCommandSpec(std::string_view word) {
  for (const CommandSpec& spec : CommandSpecs()) {
    // The pointer stays valid because the table is a static that is never changed.
    if (spec.word == word) return &spec;
  }
  return nullptr;
}

void ReportUnknownCommand(std::string_view word) {
  PlainLogf("Unknown command: %s", word);
  // "help" is no entry of the table, so it is added by hand as a candidate.
  std::vector<std::string_view> known = {"help"};
  for (const CommandSpec& spec : CommandSpecs()) known.push_back(spec.word);
  if (std::optional<std::string> near = NearestWord(word, known, 2)) {
    PlainLogf("Did you mean %s?", *near);
  }
}

Result<CommandWords> ParseCommandWords(const CommandSpec& spec,
                                       const std::vector<std::string>& words) {
  CommandWords out;
  out.word = std::string(spec.word);
  bool after_separator = false;
  for (const std::string& word : words) {
    if (!after_separator && word.starts_with("--")) {
      const std::string_view name = std::string_view(word).substr(2);
      if (std::find(spec.options.begin(), spec.options.end(), name) != spec.options.end()) {
        out.options.emplace(name);
        continue;
      }
      // Only the first "--" is dropped. Commands that ignore words keep it as an ordinary word,
      // and options after it still count.
      if (word == "--" && spec.others != OtherWords::kIgnored) {
        after_separator = true;
        continue;
      }
      // For kRefused and kIgnored an unknown option goes on to the switch, which refuses or
      // collects it.
      if (spec.others == OtherWords::kNames) {
        return Errorf("Unknown option for %s: %s", spec.word, word);
      }
    }
    switch (spec.others) {
      case OtherWords::kNames:
      case OtherWords::kIgnored:
        out.names.push_back(word);
        break;
      case OtherWords::kRefused:
        // After a separator even a known option ends here: "cleanup -- --json" is refused.
        if (word.starts_with("-")) return Errorf("Unknown option for %s: %s", spec.word, word);
        return Errorf("Unexpected word for %s: %s", spec.word, word);
    }
  }
  return out;
}

}  // namespace dm
