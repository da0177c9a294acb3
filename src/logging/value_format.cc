/*
 * Turns durations, floats and strings into the forms used in log lines. Durations are built from
 * right to left in a fixed buffer, with the helpers returning the new start. Floats are first
 * reduced to their shortest digits and a point position, and the text and JSON functions then
 * choose between the fixed and the exponent form by different limits. Strings are scanned once to
 * decide whether they can stay bare.
 */
#include "logging/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/printf.h"
#include "common/utf8.h"

namespace dm {

namespace {

// Writes the fraction of v / 10^prec into the tail of buf (before w),
// dropping trailing zeros and the point when nothing remains. Returns the new
// start and v / 10^prec.
size_t FracDigits(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Stays false through the trailing zeros. For 1500 with prec 3 the digits come as 0, 0, 5: the
  // zeros are dropped, ".5" is written and rest becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t IntDigits(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, as in the minutes of "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The shortest decimal digits of |d| and its point position: |d| is
// 0.<digits> * 10^point.
struct Digits {
  bool neg = false;
  std::string digits;
  int point = 0;
};

Digits ShortestDigits(double d) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value.
  // 1234567.5 gives 1.2345675e+06, so digits is "12345675" and point is 7.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Zero is stored as no digits at all, with neg still telling -0 from 0. The callers test for the
  // empty string.
  if (out.digits == "0") {
    out.digits.clear();
    out.point = 0;
  } else {
    out.point = exp + 1;
  }
  return out;
}

std::string FixedForm(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    // Places beyond the known digits are filled with zeros: 1e6 has the digit "1" and point 7,
    // which gives 1000000.
    for (int i = 0; i < d.point; ++i) out += i < nd ? d.digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  int prec = std::max(nd - d.point, 0);
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // A negative index stands for a zero between the point and the first digit. For 0.0001 point
      // is -3, so j runs from -3 to 0 and yields 0001.
      int j = d.point + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

std::string ExpForm(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits.empty() ? '0' : d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.digits.empty() ? 0 : d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  // The exponent has at least two digits, as printf writes it: 1e-05, but 1e+100.
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow. Adding 1 first, negating, and adding 1 back as
  // unsigned gives 9223372036854775808 for it.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the last byte of the two-byte character is stored first.
      buf[--w] = '\xb5';  // µ in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FracDigits(buf, w, u, prec, &u);
    w = IntDigits(buf, w, u);
  } else {
    buf[--w] = 's';
    // Splits off the nine fraction digits and leaves whole seconds in u. 150s then gives 30 for
    // the seconds and 2 for the minutes; hours are not split into days.
    w = FracDigits(buf, w, u, 9, &u);
    w = IntDigits(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = IntDigits(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = IntDigits(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  Digits digits = ShortestDigits(d);
  int exp = digits.point - 1;
  if (digits.digits.empty()) return digits.neg ? "-0" : "0";
  // exp is the exponent in scientific form: 123456 has 5 and stays fixed, 1e6 has 6 and becomes
  // 1e+06.
  if (exp < -4 || exp >= 6) return ExpForm(digits);
  return FixedForm(digits);
}

std::string FormatFloatJSON(double d) {
  Digits digits = ShortestDigits(d);
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = ExpForm(digits);
    size_t n = s.size();
    // Drops the padding zero of a one-digit negative exponent, so 1e-07 becomes 1e-7. Positive
    // exponents start at 21 here and have no such zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  if (digits.digits.empty()) return digits.neg ? "-0" : "0";
  return FixedForm(digits);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash is not in this list, so a Windows path stays bare.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    // A negative result marks invalid UTF-8; otherwise len is the number of bytes to step over.
    int32_t cp = DecodeUtf8(s, i, len);
    if (cp < 0 || IsSpaceRune(cp) || !IsPrintableRune(cp)) return true;
    i += len;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

}  // namespace dm
