// The words after the command word: each command's own options and its
// names, read by one rule for every command.
//
// After the command word, a word that begins with "--" is one of that
// command's options wherever it stands, or a usage error, until a word
// "--", after which every word is a name. A command that takes names
// (fetch, validate) keeps every other word as a name, so a word with a
// single leading "-" (a dataset called "-rf") is a name; a name that
// begins with "--" is written after "--". A command that takes no names
// (list, cleanup, daemon) refuses any word that begins with "-" and is not
// one of its options, and ignores its other words.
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

// One command word, whether it takes names and the options it accepts
// (switches, written "--<name>").
struct CommandSpec {
  std::string_view word;
  bool takes_names = false;
  std::vector<std::string_view> options;
};

// Every command word the program knows, in the order the usage text shows
// them. Add a command or an option here.
const std::vector<CommandSpec>& CommandSpecs();

// The spec of `word`, or nullptr for an unknown command word.
const CommandSpec* FindCommandSpec(std::string_view word);

// The words after a known command word, sorted out.
struct CommandWords {
  std::string word;
  // The names in command-line order; for a command without names, the
  // words it ignores.
  std::vector<std::string> names;
  std::set<std::string, std::less<>> options;  // given options, without dashes

  bool Has(std::string_view option) const { return options.count(option) != 0; }
};

// Sorts the words after `spec`'s command word. A usage error names the
// offending word: "Unknown option for list: --dry-run".
Result<CommandWords> ParseCommandWords(const CommandSpec& spec,
                                       const std::vector<std::string>& words);

}  // namespace dm
