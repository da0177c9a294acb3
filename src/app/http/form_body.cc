/*
 * Splits a posted form body into decoded name and value pairs and looks values up by name.
 * ParseFormBody cuts at '&' and '=' before Decode runs, so an escaped %26 or %3D stays part of its
 * value.
 */
#include "app/http/form_body.h"

namespace dm {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so 0 + 2 >= 2 refuses it.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = Hex(in[i + 1]);
      const int lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<FormFields> ParseFormBody(std::string_view body) {
  FormFields out;
  size_t start = 0;
  // A start equal to the size is still a valid substr position and yields an empty piece, which is
  // skipped.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      std::optional<std::string> name = Decode(piece.substr(0, eq));
      std::optional<std::string> value =
          Decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      // One bad escape rejects the whole body, not just its field.
      if (!name || !value) return std::nullopt;
      out.emplace_back(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return out;
}

std::string FormValue(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace dm
