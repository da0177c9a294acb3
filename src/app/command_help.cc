/*
 * Holds the help of the command words as a fixed table and lays one entry out as text on request.
 * CommandHelpText() finds the entry, checks that the command table knows the word too, and joins
 * the usage line, the summary and the sections that Section() formats. The table holds views of
 * string literals, so nothing in it is owned or changed after the first call.
 */
#include "app/command_help.h"

#include <algorithm>
#include <vector>

#include "app/command_options.h"

namespace dm {
namespace {

// One row of a section: the left column and its explanation. The text may hold line breaks;
// Section() indents what follows them.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// Everything shown for one command word. The table fills it by position, so a new or moved field
// must be matched in each entry; two neighbouring lists of the same type would swap without a
// compile error.
struct Help {
  std::string_view word;
  std::string_view synopsis;  // after "data_manager [leading options] <word>"
  std::string_view summary;
  std::vector<Entry> arguments;
  std::vector<Entry> options;  // the command's own, written after the word
  std::vector<Entry> statuses;
  std::string_view example;
};

// The order here does not matter to the lookup, which goes by the word. A new command needs an
// entry both here and in CommandSpecs(), because CommandHelpText() answers only for words found in
// both.
const std::vector<Help>& Helps() {
  static const std::vector<Help> helps = {
      {"fetch",
       "[--json] <job-name> <dataset> [dataset...]",
       "Copies each dataset from the NAS data directory into the ML data directory (an rsync\n"
       "pull on the ML server through a staging folder, checked against the NAS copy before it\n"
       "is renamed into place), one after the other, and records the job as a holder of each.\n"
       "A dataset already present is not copied again. A failed dataset does not stop the rest.",
       {{"<job-name>", "the job the datasets are fetched for (holder and log records)"},
        {"<dataset>", "a dataset name under nas_data_dir; write \"--\" before a name that\n"
                      "begins with \"--\""}},
       {{"--json", "print one JSON document on standard output instead of the summary"},
        {"--help", "print this help"}},
       {{"0", "every dataset is on the ML server"},
        {"1", "a dataset failed (the others were still fetched), or start-up failed"},
        {"2", "fewer than two words, or an unknown option"}},
       "data_manager --config /etc/data-manager/config.yaml fetch job-42 imagenet coco"},
      {"list",
       "[--json] [--long]",
       "Prints the datasets in the ML data directory with their size, last access and holders,\n"
       "the total, and the partial copies of fetches that did not finish (\"Incoming:\").",
       {},
       {{"--json", "print one JSON document on standard output instead of the table"},
        {"--long", "print more about each dataset (see the README)"},
        {"--help", "print this help"}},
       {{"0", "the listing was printed"},
        {"1", "the ML data directory could not be listed, or start-up failed"},
        {"2", "an unknown option"}},
       "data_manager list --json"},
      {"cleanup",
       "[--dry-run] [--json]",
       "Moves datasets older than max_age_hours into the archive, then the least recently used\n"
       "ones while the total exceeds max_size_gb. Datasets that a job holds or a fetch has locked\n"
       "stay. Nothing is ever deleted.",
       {},
       {{"--dry-run", "only print what would be archived and why; move nothing"},
        {"--json", "print one JSON document on standard output"},
        {"--help", "print this help"}},
       {{"0", "the cleanup ran (a dataset it could not move is logged)"},
        {"1", "the cleanup failed, or start-up failed"},
        {"2", "an unknown option or word"}},
       "data_manager cleanup --dry-run"},
      {"validate",
       "[--json] <dataset>",
       "Checks that the dataset would fit into the ML server's free space, after a cleanup when\n"
       "the archive lies on another file system and one is needed.",
       {{"<dataset>", "a dataset name under nas_data_dir"}},
       {{"--json", "print one JSON document on standard output instead of the two lines"},
        {"--help", "print this help"}},
       {{"0", "the dataset fits"},
        {"1", "it does not fit or could not be measured, or start-up failed"},
        {"2", "no dataset named, or an unknown option"}},
       "data_manager validate imagenet"},
      {"release",
       "<job-name> <dataset> [dataset...]",
       "Ends the job's hold on each dataset, so a cleanup may archive it again.",
       {{"<job-name>", "the job that holds the datasets"},
        {"<dataset>", "a dataset name in the ML data directory"}},
       {{"--help", "print this help"}},
       {{"0", "every hold was ended or was not there"},
        {"1", "Redis could not be reached, or start-up failed"},
        {"2", "fewer than two words, or an unknown option"}},
       "data_manager release job-42 imagenet"},
      {"fleet",
       "[--json]",
       "Prints the ML servers that report to the shared Redis, one row per host id: free space,\n"
       "datasets, budget, version and when each last reported.",
       {},
       {{"--json", "print one JSON document on standard output instead of the table"},
        {"--help", "print this help"}},
       {{"0", "the hosts were read and printed"},
        {"1", "Redis could not be read, or start-up failed"},
        {"2", "an unknown option or word"}},
       "data_manager fleet --json"},
      {"locate",
       "[--json] <dataset>",
       "Prints the ML servers that hold the dataset, as their reports name it.",
       {{"<dataset>", "a dataset name"}},
       {{"--json", "print one JSON document on standard output instead of the table"},
        {"--help", "print this help"}},
       {{"0", "the hosts were read and printed"},
        {"1", "Redis could not be read, or start-up failed"},
        {"2", "no dataset named, or an unknown option"}},
       "data_manager locate imagenet"},
      {"daemon",
       "",
       "Runs the cleanup every cleanup_interval_min minutes, and the HTTP service when\n"
       "http_listen is set, until SIGINT or SIGTERM. SIGHUP reloads the configuration file.",
       {},
       {{"--help", "print this help"}},
       {{"0", "shut down in order after SIGINT or SIGTERM"},
        {"1", "start-up failed (hosts, Redis, the HTTP address)"},
        {"2", "an unknown option"}},
       "data_manager --config /etc/data-manager/config.yaml daemon"},
  };
  return helps;
}

// Two columns: the names padded to the widest of the section.
std::string Section(std::string_view title, const std::vector<Entry>& entries) {
  // A section without rows leaves out its title as well: "list" takes no arguments, so its help
  // has no "Arguments:" heading.
  if (entries.empty()) return "";
  size_t width = 0;
  // The width is counted in bytes, which equals columns as long as the names are plain ASCII.
  for (const Entry& e : entries) width = std::max(width, e.name.size());
  std::string out = std::string(title) + ":\n";
  for (const Entry& e : entries) {
    // The entry is a view of a literal, so the line breaks are replaced in a copy.
    std::string text(e.text);
    // Continuation lines start under the first line's text.
    const std::string indent = "\n" + std::string(2 + width + 2, ' ');
    // Each break becomes a break plus the indent, and `at` then moves to the last inserted space,
    // so the search resumes at the text behind it. For fetch's arguments the widest name is
    // "<job-name>" with 10 characters: the indent is a break and 14 spaces, 15 characters, and
    // `at` moves on by 14.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      text.replace(at, 1, indent);
      at += indent.size() - 1;
    }
    // Two spaces lead the row and at least two part the columns. With a width of 10, the 9
    // characters of "<dataset>" get 3 spaces, so its text starts after 14 columns, just like the
    // continuation lines. The subtraction cannot go below zero, since the width is the maximum
    // over these same names.
    out += "  " + std::string(e.name) + std::string(width - e.name.size() + 2, ' ') + text + "\n";
  }
  // The extra break leaves a blank line before whatever section comes next.
  return out + "\n";
}

}  // namespace

// Builds the text anew on each call from the shared table, so the caller owns the result and no
// state is kept between calls.
std::optional<std::string> CommandHelpText(std::string_view word) {
  for (const Help& h : Helps()) {
    // The second test keeps the help in step with the parser: a word that CommandSpecs() does not
    // list gets no help, even with an entry here.
    if (h.word != word || FindCommandSpec(word) == nullptr) continue;
    // The space before the synopsis is added only when there is one; "daemon" has none, and its
    // usage line ends right after the word.
    std::string out = "Usage: data_manager [--config <file>] [--api-key <key>] " +
                      std::string(h.word) + (h.synopsis.empty() ? "" : " ") +
                      std::string(h.synopsis) + "\n\n" + std::string(h.summary) + "\n\n";
    // Empty sections come back as empty strings, so they can be appended without a test.
    out += Section("Arguments", h.arguments);
    out += Section("Options", h.options);
    out += "Leading options (before the command word): --config <file>, --api-key <key>,\n"
           "--api-key-file <path> (data_manager --auth-help lists them).\n\n";
    out += Section("Exit status", h.statuses);
    out += "Example:\n  " + std::string(h.example) + "\n";
    return out;
  }
  // The word matched no usable entry. The caller has to tell this from a text, and an empty
  // optional does so without a special string.
  return std::nullopt;
}

}  // namespace dm
