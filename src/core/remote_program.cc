/*
 * Builds the command text a host's shell runs: quoted assignments ahead of a fixed program, and
 * such a program repeated over batches of words. A RemoteProgram result can serve as the tail of
 * ProgramBatches, which puts its own "set --" line above each copy.
 */
#include "core/remote_program.h"

#include <algorithm>

#include "common/shell_quote.h"

namespace dm {

std::string RemoteProgram(std::initializer_list<ProgramValue> values,
                          std::initializer_list<std::string_view> program) {
  std::string out;
  for (const ProgramValue& v : values) {
    if (!out.empty()) out += ' ';
    out += std::string(v.name) + "=" + shellQuote(v.value);
  }
  out += '\n';
  for (std::string_view part : program) out += part;
  return out;
}

std::vector<ProgramBatch> ProgramBatches(std::string_view tail,
                                         const std::vector<std::string>& words, size_t min_batches,
                                         size_t max_command_bytes) {
  static constexpr std::string_view kSet = "set --";
  const size_t spread = std::max<size_t>(1, min_batches);
  const size_t per_batch = std::max<size_t>(1, (words.size() + spread - 1) / spread);
  const size_t fixed = kSet.size() + 1 + tail.size();  // "set --", "\n", the program
  std::vector<ProgramBatch> batches;
  ProgramBatch cur;
  std::string quoted;  // the words of `cur`, each after a space
  auto finish = [&] {
    cur.command = std::string(kSet) + quoted + "\n" + std::string(tail);
    batches.push_back(std::move(cur));
    // A move leaves the two numbers as they were, and a count still above zero would keep the next
    // batch from setting `first`.
    cur = ProgramBatch();
    quoted.clear();
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string word = " " + shellQuote(words[i]);
    // An empty batch takes its word whatever the length, so an oversized word gets a command of
    // its own.
    if (cur.count > 0 &&
        (cur.count == per_batch || fixed + quoted.size() + word.size() > max_command_bytes)) {
      finish();
    }
    if (cur.count == 0) cur.first = i;
    quoted += word;
    ++cur.count;
  }
  if (cur.count > 0) finish();
  return batches;
}

}  // namespace dm
