// What df, du and stat print, as the sizing reads it: the leading-integer
// reader and the batched du reader never crash, and the batched reader
// answers for exactly the names it was given. The input is the command
// output, a NUL byte, then the names separated by NUL bytes.
#include <string>
#include <vector>

#include "core/commands.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = dm::FuzzText(data, size);
  size_t cut = text.find('\0');
  std::string_view output = text.substr(0, cut);
  std::vector<std::string> names;
  if (cut != std::string_view::npos) {
    std::string_view rest = text.substr(cut + 1);
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
      if (i == rest.size() || rest[i] == '\0') {
        names.emplace_back(rest.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (auto n = dm::ParseLeadingInt(output); n.ok()) (void)*n;
  auto sizes = dm::ParseBatchSizeOutput(output, names);
  FuzzCheck(sizes.size() == names.size());
  for (const auto& s : sizes) FuzzCheck(!s.has_value() || *s >= 0);
  return 0;
}
