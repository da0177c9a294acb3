// The words after the command word: each command's own options and its
// names, read by one rule for every command.
//
// After the command word, a word that is one of that command's options
// ("--<name>") counts as the option wherever it stands, until a word "--".
// What other words are depends on the command:
// - names (fetch, validate, release): every other word is a name, so a
//   word with a single leading "-" (a dataset called "-rf") is a name; a
//   word that begins with "--" is a usage error before "--" and a name
//   after it.
// - ignored (list, daemon): every other word is ignored, whatever it looks
//   like ("list --config x"); the caller says so on standard error.
// - refused (cleanup, which moves data): every other word is a usage
//   error, so "cleanup dry-run" does nothing rather than a real cleanup.
//
// The table of commands is fixed at start; everything here only reads it
// and may run on any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dm {

// What a command makes of the words that are none of its options.
enum class OtherWords { kNames, kIgnored, kRefused };

// One command word, what its other words are and the options it accepts
// (switches, written "--<name>").
struct CommandSpec {
  std::string_view word;
  OtherWords others = OtherWords::kIgnored;
  std::vector<std::string_view> options;

  bool takes_names() const { return others == OtherWords::kNames; }
};

// Every command word the program knows, in the order the usage text shows
// them. Add a command or an option here.
const std::vector<CommandSpec>& CommandSpecs();

// The spec of `word`, or nullptr for an unknown command word.
const CommandSpec* FindCommandSpec(std::string_view word);

// "Unknown command: <word>" as a plain log line, then "Did you mean
// <known>?" when a command word (or "help") is within two edits.
void ReportUnknownCommand(std::string_view word);

// The words after a known command word, sorted out.
struct CommandWords {
  std::string word;
  // The names in command-line order (kNames), or the words the command
  // ignores (kIgnored), "--" among them.
  std::vector<std::string> names;
  std::set<std::string, std::less<>> options;  // given options, without dashes

  bool Has(std::string_view option) const { return options.count(option) != 0; }
};

// Sorts the words after `spec`'s command word. A usage error names the
// offending word: "Unknown option for fetch: --dry-run", "Unexpected word
// for cleanup: dry-run".
Result<CommandWords> ParseCommandWords(const CommandSpec& spec,
                                       const std::vector<std::string>& words);

}  // namespace dm
