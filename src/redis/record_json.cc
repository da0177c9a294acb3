#include "redis/record_json.h"

#include "common/printf.h"
#include "common/utf8.h"

namespace dm {

namespace {

// The folded form of one rune for key matching, or the rune itself.
int32_t FoldRune(int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return cp;
}

}  // namespace

Status WriteJSONTime(JSONWriter& w, Time t) {
  // The year as written, in the time's own zone.
  const CivilTime c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) {
    return Error("Time.MarshalJSON: year outside of range [0,9999]");
  }
  w.String(FormatRFC3339Nano(t));
  return OkStatus();
}

bool JSONKeyFoldEquals(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 1, lb = 1;
    int32_t ca = DecodeUtf8(a, i, la);
    int32_t cb = DecodeUtf8(b, j, lb);
    if (ca < 0 || cb < 0) {
      if (a.substr(i, la) != b.substr(j, lb)) return false;
    } else if (FoldRune(ca) != FoldRune(cb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace dm
