#include "queue/failure_class.h"

#include <initializer_list>

namespace dm {

namespace {

// Lower-cases the text for substring tests. Only letters whose simple
// lower-case form is ASCII can take part in a match, so those are the ones
// mapped: A-Z, KELVIN SIGN (to k) and LATIN CAPITAL LETTER I WITH DOT ABOVE
// (to i); every other byte is kept as it is.
std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 'A' && b <= 'Z') {
      out.push_back(static_cast<char>(b + ('a' - 'A')));
    } else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (b == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out.push_back('i');
      i += 1;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

FailureClass ClassifyFailure(int64_t exit_code, std::optional<int> signal,
                             std::string_view log_tail) {
  const std::string text = LowerForMatch(log_tail);
  if (signal.has_value() && *signal == 9) return FailureClass(kFailureInfrastructure);
  if (ContainsAny(text, {"cuda out of memory", "cuda error", "gpu oom"})) {
    return FailureClass(kFailureResource);
  }
  if (ContainsAny(text, {"out of memory", "oom", "cannot allocate memory"})) {
    return FailureClass(kFailureInfrastructure);
  }
  if (ContainsAny(
          text, {"hash mismatch", "checksum failed", "dataset not found", "dataset unreachable"})) {
    return FailureClass(kFailureData);
  }
  if (ContainsAny(text, {"no space left", "disk full", "disk quota exceeded"})) {
    return FailureClass(kFailureResource);
  }
  if (ContainsAny(text, {"timeout", "deadline exceeded", "context deadline"})) {
    return FailureClass(kFailureResource);
  }
  if (ContainsAny(text, {"connection refused", "connection reset", "no route to host",
                         "network unreachable"})) {
    return FailureClass(kFailureInfrastructure);
  }
  if (exit_code != 0) return FailureClass(kFailureCode);
  return FailureClass(kFailureUnknown);
}

bool ShouldAutoRetry(std::string_view cls, int64_t retry_count) {
  if (cls == kFailureInfrastructure) return retry_count < 3;
  if (cls == kFailureResource) return retry_count < 1;
  if (cls == kFailureUnknown) return retry_count < 1;
  return false;
}

int64_t RetryDelayForClass(std::string_view cls, int64_t /*retry_count*/) {
  if (cls == kFailureResource) return 30;
  return 0;
}

}  // namespace dm
