/*
 * Looks up and sets header fields, picks cookies out of Cookie headers, and decodes percent
 * escapes and form text. Fields stay in plain ordered lists searched from the front, so the first
 * match wins and repeats are kept. Header names compare without case, whereas cookie, query and
 * form names must match exactly. Form text is split first and decoded afterwards, and one broken
 * escape rejects the whole text.
 */
#include "common/http_message.h"

#include <cctype>

namespace dm {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::string* FirstOf(const HttpFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (HeaderNameEquals(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, which a plain
    // char of 0x80 or above can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const std::string* HttpRequest::Header(std::string_view name) const {
  return FirstOf(headers, name);
}

std::string HttpRequest::HeaderValue(std::string_view name) const {
  const std::string* v = Header(name);
  return v ? *v : std::string();
}

// Goes through the Cookie headers in order and returns the first match. With a=1; b="x" the second
// piece is trimmed to b="x" and gives x. A cookie with an empty value returns an empty string, not
// nullopt.
std::optional<std::string> HttpRequest::Cookie(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (!HeaderNameEquals(n, "Cookie")) continue;
    std::string_view rest(v);
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      // Advances before the checks below, so that their continue moves on to the next piece
      // instead of looping on this one.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      // Only the first '=' separates, so a=b=c has the value b=c.
      std::string_view value = Trim(pair.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::Query(std::string_view name) const {
  return FieldValue(query, name);
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  // The old fields go before name and value are copied, so neither may be a view into headers.
  std::erase_if(headers, [&](const auto& f) { return HeaderNameEquals(f.first, name); });
  AddHeader(name, value);
}

void HttpResponse::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

const std::string* HttpResponse::Header(std::string_view name) const {
  return FirstOf(headers, name);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in one pass, so an escape that yields '%' is not decoded again: %2541 becomes %41.
std::optional<std::string> PercentDecode(std::string_view in, bool plus) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2 and fails at i = 0, while "%41" has size 3
      // and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = HexDigit(in[i + 1]);
      const int lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<HttpFields> ParseFormFields(std::string_view text) {
  HttpFields out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    // Decoding follows the split, so an escaped '&' or '=' stays part of its name or value.
    // Without '=' the whole piece is the name and the value is empty.
    std::optional<std::string> name = PercentDecode(piece.substr(0, eq), true);
    std::optional<std::string> value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::string> FieldValue(const HttpFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace dm
