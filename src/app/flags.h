// The options before the command word (the five credential options and
// --version), their parser and the checks made on the files they name.
//
// Syntax: options start right after the program name; the first word
// that is not an option (no leading "-", or the lone "-") ends them, and
// "--" ends them and is consumed. An option has one or two leading dashes
// (-config and --config are the same). A text option takes "=value" from
// its own word or else the next word, whatever it looks like. A switch is
// set by its bare name or takes "=value" with a boolean spelling (1 0 t f
// T F true false TRUE FALSE True False); it never takes the next word. A
// later occurrence wins. -h / -help (one or two dashes) ask for help,
// which prints nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dm {

struct Flags {
  std::string APIKey;        // --api-key
  std::string APIKeyFile;    // --api-key-file
  std::string ConfigFile;    // --config
  bool EnableAuth = false;   // --enable-auth: recorded, read by nothing
  bool ShowHelp = false;     // --auth-help
  bool ShowVersion = false;  // --version
};

// What a parse ends in. When `exit` is set the program ends with
// `exit_status` after writing `error_line` (if any) to standard error:
// status 2 for a malformed or unknown option, status 0 for a help request
// (`help`: the caller prints the usage and the authentication help).
struct FlagParse {
  Flags flags;
  std::vector<std::string> rest;  // the words after the options
  bool exit = false;
  int exit_status = 0;
  bool help = false;       // -h or -help, one or two dashes
  std::string error_line;  // ends with a line break
};

// One option of the set above, as the completion needs it: its name
// (without dashes), whether it takes a value and whether that value is a
// path.
struct LeadingOption {
  std::string_view name;
  bool takes_value = false;
  bool names_file = false;
};
// Every option before the command word, in the parser's order; -h/--help
// is not among them.
std::vector<LeadingOption> LeadingOptions();

// Parses the words that follow the program name.
FlagParse ParseAuthFlags(const std::vector<std::string>& words);

// The words after the command word hold one of the options above (one or
// two dashes, with or without "=value"; -h and --help are the command's
// own), which only count before the command word: the note saying so, for
// the line after the error it led to; empty when there is none. A "--"
// ends the search.
std::string MisplacedOptionNote(std::string_view command_word,
                                const std::vector<std::string>& words_after);

enum class FlagsVerdict { kContinue, kHelpShown };

// With --auth-help: prints the authentication help and returns
// kHelpShown (the caller ends with status 0). A named key file or
// configuration file that cannot be stat'ed is an error ("api key file
// not found: %s", "config file not found: %s"); loose permissions on them
// are only a plain-log warning.
Result<FlagsVerdict> ValidateFlags(const Flags& flags);

// An error when the file (links followed) cannot be stat'ed or has any
// group or other permission bit set.
Status CheckConfigFilePermissions(std::string_view path);

}  // namespace dm
