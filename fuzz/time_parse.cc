// RFC 3339 times from records: the parser never crashes, and a parsed
// time prints to a text that parses back to the same instant.
#include "common/time.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = dm::ParseRFC3339(dm::FuzzText(data, size));
  if (!t.ok()) return 0;
  std::string text = dm::FormatRFC3339NanoUTC(*t);
  auto again = dm::ParseRFC3339(text);
  FuzzCheck(again.ok());
  FuzzCheck(*again == *t);
  return 0;
}
