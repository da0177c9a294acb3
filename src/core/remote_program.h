// A remote program as it reaches a host: the program's own fixed text (a
// file under core/remote/, embedded by the build) preceded by the values
// it reads, each one shellQuote'd word set before it:
//
//   set -- 'name one' 'name two'                (its positional parameters)
//   ml_data_dir='/ml' stamp='20240131-235959'   (the variables it reads)
//   <the program's text>
//
// The program's text never holds a value, so what a reader sees in the
// file is what runs. Plain functions of their arguments.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dm {

// One variable a program reads, set before its text.
struct ProgramValue {
  std::string_view name;  // a shell name, never quoted
  std::string_view value;
};

// "<name>='<value>' ...\n" followed by `program`, the concatenation of its
// parts (a function file ahead of the program that calls it).
std::string RemoteProgram(std::initializer_list<ProgramValue> values,
                          std::initializer_list<std::string_view> program);

// One command of a program run over many words: "set -- <words>\n<tail>",
// with `tail` a RemoteProgram, covering words [first, first + count).
struct ProgramBatch {
  std::string command;
  size_t first = 0;  // index of the first word it covers
  size_t count = 0;  // number of words it covers
};
// Packs `words` as the positional parameters of `tail` into commands of at
// most `max_command_bytes` each (one word too long for that gets a command
// of its own), spread over at least `min_batches` commands when there are
// that many words.
std::vector<ProgramBatch> ProgramBatches(std::string_view tail,
                                         const std::vector<std::string>& words, size_t min_batches,
                                         size_t max_command_bytes);

}  // namespace dm
