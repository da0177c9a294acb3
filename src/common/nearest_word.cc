/*
 * Computes edit distances over three rolling rows and picks the closest known word by a linear
 * scan.
 */
#include "common/nearest_word.h"

#include <algorithm>

namespace dm {

size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the distance table: two back for a swap.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      // A swap of neighbours: for "lsit" and "list" at i = j = 3, before[1] is 0, so the cell
      // becomes 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Afterwards last holds the row just filled, and row holds the oldest one, free to be
    // overwritten.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::optional<std::string> NearestWord(std::string_view word,
                                       const std::vector<std::string_view>& known,
                                       size_t max_distance) {
  std::optional<std::string> best;
  // Starting one above the limit lets the strict comparison below accept a distance equal to
  // max_distance.
  size_t best_distance = max_distance + 1;
  for (std::string_view candidate : known) {
    // An exact match also discards a suggestion found earlier in the list.
    if (candidate == word) return std::nullopt;
    const size_t d = EditDistance(word, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace dm
