/*
 * Renders printf-style text from a list of typed arguments. SprintfArgs and ErrorfArgs both run
 * Format, which copies literal text, parses each directive into a Spec, takes the next argument,
 * turns it into text with FormatValue and lays it out with Pad. The type held by the argument
 * selects the formatter and the verb only refines it, so %d on a text prints the text. A missing
 * verb or argument leaves a marker in the output rather than failing.
 */
#include "common/printf.h"

#include "common/utf8.h"

#include <fmt/format.h>

#include <cstdio>

namespace dm {

namespace {

// One parsed directive. A width or precision of -1 means none was given, which differs from an
// explicit precision of 0.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, hash = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Widths count characters (UTF-8 sequences; an invalid byte counts as one),
// so a padded column of non-ASCII names stays aligned.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  // The loop advances by the length DecodeUtf8 reports, so it relies on that being at least 1, for
  // an invalid byte too.
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) DecodeUtf8(s, i, len);
  return n;
}

void Pad(std::string& out, std::string_view body, const Spec& sp) {
  const size_t chars = sp.width < 0 ? 0 : CharCount(body);
  if (sp.width < 0 || chars >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t pad = static_cast<size_t>(sp.width) - chars;
  // Left alignment wins over the zero flag, since zeros after a number would change its value.
  if (sp.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (sp.zero && sp.verb != 's' && sp.verb != 'q' && sp.verb != 'v') {
    // Zeros go between the sign and the digits: "-42" at width 6 gets three and becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(pad, '0');
    out += body.substr(sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

std::string FormatInt(const Spec& sp, int64_t i) {
  std::string sign;
  uint64_t mag;
  if (i < 0) {
    sign = "-";
    // The magnitude of the smallest int64_t, 2^63, does not fit in int64_t. Adding 1 before
    // negating stays in range, and the 1 is given back in unsigned arithmetic.
    mag = static_cast<uint64_t>(-(i + 1)) + 1;
  } else {
    mag = static_cast<uint64_t>(i);
    if (sp.plus) sign = "+";
    else if (sp.space) sign = " ";
  }
  switch (sp.verb) {
    case 'o': return sign + fmt::format("{:o}", mag);
    case 'x': return sign + fmt::format("{:x}", mag);
    case 'X': return sign + fmt::format("{:X}", mag);
    default: return sign + fmt::format("{}", mag);
  }
}

std::string FormatFloat(const Spec& sp, double d) {
  int prec = sp.precision < 0 ? 6 : sp.precision;
  std::string body;
  switch (sp.verb) {
    case 'e': body = fmt::format("{:.{}e}", d, prec); break;
    // Without a precision, fmt writes the shortest text that reads back as the same double, so the
    // default of 6 is not used here.
    case 'g': body = sp.precision < 0 ? fmt::format("{}", d) : fmt::format("{:.{}g}", d, prec); break;
    case 'v': body = fmt::format("{}", d); break;
    default: body = fmt::format("{:.{}f}", d, prec); break;
  }
  if (sp.plus && d >= 0) body = "+" + body;
  return body;
}

std::string FormatValue(const Spec& sp, const FmtArg::Value& v) {
  // The case numbers are positions in FmtArg::Value; reordering that variant means renumbering
  // these cases and the index test in Format.
  switch (v.index()) {
    case 0: {  // text
      std::string_view s = std::get<0>(v);
      if (sp.verb == 'q') return Quote(s);
      if (sp.verb == 'x') {
        std::string hex;
        for (unsigned char c : s) hex += fmt::format("{:02x}", c);
        return hex;
      }
      // Precision counts bytes, whereas the width in Pad counts characters.
      if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size())
        return std::string(s.substr(0, static_cast<size_t>(sp.precision)));
      return std::string(s);
    }
    case 1: {
      int64_t i = std::get<1>(v);
      // A floating-point verb does not convert a signed integer: %.2f with 3 gives "%!f(int=3)".
      if (sp.verb == 'f' || sp.verb == 'e' || sp.verb == 'g')
        return "%!" + std::string(1, sp.verb) + "(int=" + std::to_string(i) + ")";
      return FormatInt(sp, i);
    }
    case 2: {
      uint64_t u = std::get<2>(v);
      Spec s2 = sp;
      switch (sp.verb) {
        case 'o': return fmt::format("{:o}", u);
        case 'x': return fmt::format("{:x}", u);
        case 'X': return fmt::format("{:X}", u);
        default: (void)s2; return fmt::format("{}", u);
      }
    }
    case 3: return FormatFloat(sp, std::get<3>(v));
    case 4: return std::get<4>(v) ? "true" : "false";
    case 5: {
      const Error* e = std::get<5>(v);
      if (sp.verb == 'q') return Quote(e->message());
      return e->message();
    }
  }
  return {};
}

std::string Format(std::string_view f, std::initializer_list<FmtArg> args,
                   const Error** first_wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  auto it = args.begin();
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      // A lone percent sign at the end: "100%" becomes "100%!(NOVERB)".
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so "%05d"
    // sets zero and leaves 5 as the width.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.hash = true;
      else break;
    }
    if (i < f.size() && f[i] >= '1' && f[i] <= '9') {
      sp.width = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = sp.width * 10 + (f[i++] - '0');
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.precision = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.precision = sp.precision * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // The directive stays visible in the text, and no padding is applied to the marker. Surplus
    // arguments, by contrast, are ignored.
    if (it == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = it->value();
    ++it;
    // Only the first %w that meets an error sets the cause; later ones just print their message.
    // SprintfArgs passes null, so there %w is plain text.
    if (sp.verb == 'w' && v.index() == 5 && first_wrapped && !*first_wrapped) {
      *first_wrapped = std::get<5>(v);
    }
    Pad(out, FormatValue(sp, v), sp);
  }
  return out;
}

}  // namespace

// The arguments hold views and pointers into the caller's values, which must stay alive until this
// returns.
std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string message = Format(format, args, &wrapped);
  // An error printed with %v or %s does not count as wrapped, so the result then has no cause.
  if (wrapped) return Error::WithCause(std::move(message), *wrapped);
  return Error(std::move(message));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int32_t cp = DecodeUtf8(s, i, len);
    if (cp < 0) {
      // Steps over one byte only, so that the bytes after an invalid one are decoded afresh.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintableRune(cp)) {
      // Printable characters keep their original bytes, so non-ASCII text stays readable.
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) out += fmt::format("\\x{:02x}", cp);
          else if (cp < 0x10000) out += fmt::format("\\u{:04x}", cp);
          else out += fmt::format("\\U{:08x}", cp);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace dm
