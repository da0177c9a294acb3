/*
 * Fills the head up to the full cap before anything goes to the tail, so text that fits comes back
 * unchanged and the choice of what to omit waits until Take.
 */
#include "exec/capped_output.h"

#include <algorithm>

#include "common/printf.h"

namespace dm {

CappedOutput::CappedOutput(size_t cap) : cap_(cap), head_cap_(cap / 2), tail_cap_(cap - cap / 2) {}

void CappedOutput::Append(std::string_view data) {
  total_ += data.size();
  if (head_.size() < cap_) {
    size_t n = std::min(data.size(), cap_ - head_.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.empty() || tail_cap_ == 0) return;
  if (data.size() >= tail_cap_) {
    tail_.assign(data.substr(data.size() - tail_cap_));
    return;
  }
  tail_.append(data);
  // Trimming only past twice the limit spares an erase on each small append.
  if (tail_.size() > 2 * tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
}

std::string CappedOutput::Take() {
  std::string out;
  if (total_ <= cap_) {
    out.swap(head_);
  } else {
    // The tail is the last tail_cap_ bytes of everything past the head.
    std::string rest = head_.substr(head_cap_);
    // With cap 4 and "abcde", "cd" + "e" is trimmed to "de" and omitted is 5 - 2 - 2 = 1.
    rest += tail_;
    if (rest.size() > tail_cap_) rest.erase(0, rest.size() - tail_cap_);
    uint64_t omitted = total_ - head_cap_ - rest.size();
    out = head_.substr(0, head_cap_);
    out += OmittedOutputMarker(omitted);
    out += rest;
  }
  head_.clear();
  tail_.clear();
  total_ = 0;
  return out;
}

std::string OmittedOutputMarker(uint64_t omitted) {
  return Sprintf("\n[... %d bytes of output omitted ...]\n", omitted);
}

}  // namespace dm
