/*
 * Assembles the script as one string, one shell line per append, with the tables' words spliced
 * in. The tables are first sorted into lists, which then become shell variables and case patterns.
 * The shell function made here first finds the command word left of the cursor. Without one it
 * completes leading options, their values or command words; with one it completes that command's
 * own options.
 */
#include "app/completion_script.h"

#include <string_view>
#include <vector>

#include "app/command_options.h"
#include "app/flags.h"

namespace dm {
namespace {

// Puts the separator between words only: {"a", "b"} with " | " gives "a | b", and an empty list
// gives "".
std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

}  // namespace

std::string BashCompletionScript() {
  std::vector<std::string> commands, leading, valued, files, values;
  for (const CommandSpec& spec : CommandSpecs()) commands.emplace_back(spec.word);
  for (const LeadingOption& o : LeadingOptions()) {
    leading.push_back("--" + std::string(o.name));
    if (!o.takes_value) continue;
    for (const char* dashes : {"--", "-"}) {
      // The parser takes one dash or two, so both spellings must be recognised on the line, though
      // only the two-dash form is offered.
      valued.push_back(dashes + std::string(o.name));
      (o.names_file ? files : values).push_back(dashes + std::string(o.name));
    }
  }
  leading.emplace_back("--help");

  std::string s;
  s += "# bash completion for data_manager, generated at build time from the program's\n"
       "# tables of command words and options: the leading options, the command words,\n"
       "# each command's own options, and file names after the options that name a file.\n";
  s += "_data_manager() {\n";
  s += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  s += "  local commands=\"" + Join(commands, " ") + "\"\n";
  s += "  local leading=\"" + Join(leading, " ") + "\"\n";
  s += "  local i cmd=\"\"\n";
  // The command word is the first word that is no option and no option's
  // value.
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    case ${COMP_WORDS[i]} in\n";
  // This pattern must stand before "-*", or an option's value would pass for the command word. For
  // "--config c.json fetch", i is 1 at --config, this step makes it 2, the loop makes it 3, and
  // cmd becomes fetch.
  s += "      " + Join(valued, " | ") + ") ((i++)) ;;\n";
  s += "      -*) ;;\n";
  s += "      *) cmd=${COMP_WORDS[i]}; break ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "  if [[ -z $cmd ]]; then\n";
  s += "    case $prev in\n";
  // Guarded because a case branch with an empty pattern list is a bash syntax error.
  if (!files.empty()) {
    s += "      " + Join(files, " | ") + ")\n";
    s += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
    s += "        return\n";
    s += "        ;;\n";
  }
  // Free-text values cannot be guessed, so the function returns with no suggestions.
  if (!values.empty()) s += "      " + Join(values, " | ") + ") return ;;\n";
  s += "    esac\n";
  s += "    if [[ $cur == -* ]]; then\n";
  s += "      COMPREPLY=($(compgen -W \"$leading\" -- \"$cur\"))\n";
  s += "    else\n";
  s += "      COMPREPLY=($(compgen -W \"$commands help\" -- \"$cur\"))\n";
  s += "    fi\n";
  s += "    return\n";
  s += "  fi\n";
  s += "  local opts=\"\"\n";
  s += "  case $cmd in\n";
  for (const CommandSpec& spec : CommandSpecs()) {
    std::vector<std::string> opts;
    for (std::string_view o : spec.options) opts.push_back("--" + std::string(o));
    opts.emplace_back("--help");
    s += "    " + std::string(spec.word) + ") opts=\"" + Join(opts, " ") + "\" ;;\n";
  }
  s += "    help)\n";
  s += "      COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n";
  s += "      return\n";
  s += "      ;;\n";
  s += "  esac\n";
  // Arguments that do not start with a dash get no suggestions.
  s += "  if [[ $cur == -* ]]; then\n";
  s += "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
  s += "  fi\n";
  s += "}\n";
  s += "complete -F _data_manager data_manager\n";
  return s;
}

}  // namespace dm
