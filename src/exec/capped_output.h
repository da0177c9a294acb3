// CappedOutput collects a command's output without growing past a cap: the
// whole text up to the cap, and beyond it the first and the last half of
// the cap with a marker between that says how much was left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dm {

class CappedOutput {
 public:
  explicit CappedOutput(size_t cap);

  void Append(std::string_view data);
  // Bytes appended so far, kept or not.
  uint64_t total() const { return total_; }
  // The collected text; empties the buffer.
  std::string Take();

 private:
  size_t cap_;
  size_t head_cap_;
  size_t tail_cap_;
  std::string head_;  // the first `cap_` bytes
  std::string tail_;  // the latest bytes past them, at most 2 * tail_cap_
  uint64_t total_ = 0;
};

// The line placed between head and tail when `omitted` bytes were dropped.
std::string OmittedOutputMarker(uint64_t omitted);

}  // namespace dm
