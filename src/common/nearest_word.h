// "Did you mean ...?" for a mistyped word: the edit distance between two
// words and the nearest of a set of known words. Pure functions, safe on
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dm {

// The number of single-byte insertions, deletions, substitutions and
// swaps of two neighbours that turn `a` into `b` (each part of the text
// edited once: "lsit" is 1 from "list").
size_t EditDistance(std::string_view a, std::string_view b);

// The known word nearest to `word` when it lies within `max_distance` and
// is not `word` itself; the first of the nearest when several tie.
std::optional<std::string> NearestWord(std::string_view word,
                                       const std::vector<std::string_view>& known,
                                       size_t max_distance);

}  // namespace dm
