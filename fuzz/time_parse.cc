// RFC 3339 times from records: the parser never crashes, a parsed time
// prints in its own zone to a text that parses back to the same instant in
// the same zone (and prints the same again), and its UTC text, when its
// year is within 0000-9999, parses back to the same instant.
#include "common/time.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = dm::ParseRFC3339(dm::FuzzText(data, size));
  if (!t.ok()) return 0;
  const std::string own = dm::FormatRFC3339Nano(*t);
  auto again = dm::ParseRFC3339(own);
  FuzzCheck(again.ok());
  FuzzCheck(Identical(*again, *t));
  FuzzCheck(dm::FormatRFC3339Nano(*again) == own);
  const dm::CivilTime utc = dm::ToUTC(*t);
  if (utc.year >= 0 && utc.year <= 9999) {
    auto from_utc = dm::ParseRFC3339(dm::FormatRFC3339NanoUTC(*t));
    FuzzCheck(from_utc.ok());
    FuzzCheck(*from_utc == *t);
  }
  return 0;
}
