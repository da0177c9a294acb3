/*
 * Turns each fetch outcome into one line of text, choosing the wording by its kind and keeping the
 * order of the input.
 */
#include "app/fetch_summary.h"

#include <chrono>

#include "common/printf.h"

namespace dm {
namespace {

// An error text may hold a command's output over several lines.
std::string OneLine(std::string text) {
  // Replaced one for one, so "\r\n" becomes two spaces and a failure still takes a single line.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string FormatFetchSummary(const std::vector<FetchedDataset>& datasets) {
  std::string out;
  for (const FetchedDataset& d : datasets) {
    switch (d.outcome.kind) {
      case FetchOutcome::Kind::kCopied:
        // For example, 1583350 bytes / 1048576 prints as 1.51, and 20 ms as 0.02.
        out += Sprintf("%s: copied %.2f MB in %.2f s\n", d.name,
                       static_cast<double>(d.outcome.bytes) / 1048576.0,
                       std::chrono::duration<double>(d.outcome.elapsed).count());
        break;
      case FetchOutcome::Kind::kPresent:
        out += Sprintf("%s: already present\n", d.name);
        break;
      case FetchOutcome::Kind::kFailed:
        out += Sprintf("%s: failed: %s\n", d.name, OneLine(d.error.value_or("")));
        break;
    }
  }
  return out;
}

}  // namespace dm
