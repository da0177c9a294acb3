/*
 * Parses the options that stand before the command word and hands back the remaining words
 * untouched. One table, kOptions, decides which names exist and whether they take a value; the
 * parser, the completion list and the note on misplaced options all read it. Parsing touches no
 * files: ValidateFlags does that afterwards on the parsed result.
 */
#include "app/flags.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/auth_help.h"
#include "common/plain_log.h"
#include "common/printf.h"

namespace dm {
namespace {

// A kText option takes its value after "=" or from the next word. A kSwitch reads one only after
// "=", so in "--enable-auth false" the word "false" is left as the command word.
enum class OptionKind { kText, kSwitch };

// The option set. The help texts are the parser's own; the program prints
// the authentication help instead of them.
struct Option {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
  bool names_file = false;  // the value is a path
};

// A new entry also needs a branch in Assign or AssignSwitch; without one the option is accepted
// and its value is lost. Help is not listed, as ParseAuthFlags handles it apart, which is why the
// completion script adds "--help" itself.
constexpr Option kOptions[] = {
    {"api-key", OptionKind::kText, "API key for authentication"},
    {"api-key-file", OptionKind::kText, "Path to file containing API key", true},
    {"config", OptionKind::kText, "Configuration file path", true},
    {"enable-auth", OptionKind::kSwitch, "Enable authentication"},
    {"auth-help", OptionKind::kSwitch, "Show authentication help"},
    {"version", OptionKind::kSwitch, "Print the program name and version"},
};

const Option* FindOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Accepts just these spellings; for others, the empty string included, it returns false and leaves
// `out` as it was.
bool ParseSwitch(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

// A repeated option overwrites the earlier value, so the last one wins.
void Assign(Flags& flags, std::string_view name, std::string value) {
  if (name == "api-key") {
    flags.APIKey = std::move(value);
  } else if (name == "api-key-file") {
    flags.APIKeyFile = std::move(value);
  } else if (name == "config") {
    flags.ConfigFile = std::move(value);
  }
}

void AssignSwitch(Flags& flags, std::string_view name, bool value) {
  if (name == "enable-auth") {
    flags.EnableAuth = value;
  } else if (name == "auth-help") {
    flags.ShowHelp = value;
  } else if (name == "version") {
    flags.ShowVersion = value;
  }
}

// Options parsed before the error stay in the result, while `rest` stays empty.
FlagParse Fail(FlagParse p, std::string message) {
  p.exit = true;
  p.exit_status = 2;
  p.error_line = std::move(message) + "\n";
  return p;
}

// Checks a file named by an option: missing is an error, loose
// permissions are a warning.
Status CheckNamedFile(const std::string& path, const char* missing_format) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errorf(missing_format, path);
  // A failed permission check is only logged, so a file with mode 644 still passes.
  if (Status s = CheckConfigFilePermissions(path); !s.ok()) PlainLogf("Warning: %v", s.error());
  return OkStatus();
}

}  // namespace

FlagParse ParseAuthFlags(const std::vector<std::string>& words) {
  FlagParse p;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    // An empty word or a lone "-" is no option: it ends the options and stays in `rest`.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        // The "--" itself is dropped; what follows is left alone even if it starts with a dash.
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(std::move(p), Sprintf("bad flag syntax: %s", word));
    }
    // Steps past the option now, so that words[i] below is its possible value.
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so "--api-key=a=b" has the value "a=b". The value is copied
    // before `name` is shortened, since it is cut from the same view.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }
    const Option* opt = FindOption(name);
    if (opt == nullptr) {
      if (name == "h" || name == "help") {
        p.exit = true;
        p.exit_status = 0;
        p.help = true;
        return p;
      }
      return Fail(std::move(p), Sprintf("flag provided but not defined: -%s", name));
    }
    if (opt->kind == OptionKind::kSwitch) {
      bool on = true;
      if (has_value && !ParseSwitch(value, on)) {
        return Fail(std::move(p),
                    Sprintf("invalid boolean value %q for -%s: %v", value, name, "parse error"));
      }
      AssignSwitch(p.flags, name, on);
      continue;
    }
    if (!has_value) {
      // The next word is taken whatever it looks like: "--api-key --config" sets the key to
      // "--config". Only the end of the words is an error.
      if (i == words.size()) {
        return Fail(std::move(p), Sprintf("flag needs an argument: -%s", name));
      }
      value = words[i++];
    }
    Assign(p.flags, name, std::move(value));
  }
  // For {"--config", "c.json", "fetch", "x"}, i goes to 1 and then 2, the loop stops at "fetch",
  // and `rest` is {"fetch", "x"}.
  p.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return p;
}

std::vector<LeadingOption> LeadingOptions() {
  std::vector<LeadingOption> out;
  for (const Option& o : kOptions) {
    out.push_back({o.name, o.kind == OptionKind::kText, o.names_file});
  }
  return out;
}

std::string MisplacedOptionNote(std::string_view command_word,
                                const std::vector<std::string>& words_after) {
  // Reports the first match only. After "fetch", the word "--config=x" is cut to "config" and the
  // note suggests "data_manager --config <value> fetch ...". Words after "--" are plain arguments
  // and are not looked at.
  for (const std::string& word : words_after) {
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') continue;
    std::string_view name = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    const Option* opt = FindOption(name);
    if (opt == nullptr) continue;
    return Sprintf(
        "Note: --%s is an option of data_manager, read only before the command word: "
        "data_manager --%s%s %s ...",
        name, name, opt->kind == OptionKind::kText ? " <value>" : "", command_word);
  }
  return "";
}

Result<FlagsVerdict> ValidateFlags(const Flags& flags) {
  // Help comes first, so a missing file cannot keep it from being shown.
  if (flags.ShowHelp) {
    PrintAuthHelp();
    return FlagsVerdict::kHelpShown;
  }
  if (!flags.APIKeyFile.empty()) {
    if (Status s = CheckNamedFile(flags.APIKeyFile, "api key file not found: %s"); !s.ok()) {
      return s.error();
    }
  }
  if (!flags.ConfigFile.empty()) {
    if (Status s = CheckNamedFile(flags.ConfigFile, "config file not found: %s"); !s.ok()) {
      return s.error();
    }
  }
  return FlagsVerdict::kContinue;
}

Status CheckConfigFilePermissions(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    // errno is saved at once because later calls may change it.
    int e = errno;
    Error cause(Sprintf("stat %s: %s", p, std::strerror(e)),
                e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
    return Errorf("cannot stat config file: %w", cause);
  }
  unsigned perm = st.st_mode & 0777;
  // Any group or other bit fails: 640 & 077 is 040, while 600 and 400 give 0.
  if ((perm & 077) != 0) {
    return Errorf("config file %s has insecure permissions: %o (should be 600)", p, perm);
  }
  return OkStatus();
}

}  // namespace dm
