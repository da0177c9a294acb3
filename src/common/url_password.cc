/*
 * Masks the password of a URL wherever it turns up in a text or an error's message, both whole and
 * in the pieces that "/", "?" and "#" cut it into.
 */
#include "common/url_password.h"

#include <algorithm>
#include <vector>

namespace dm {

namespace {

// The password as written in `url`, or empty.
std::string_view PasswordOf(std::string_view url) {
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = rest.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  // Resuming past the inserted text keeps the loop finite even when `with` contains `what`, as for
  // the password "*"; `what` must not be empty.
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string HideURLPassword(std::string_view text, std::string_view url) {
  std::string out(text);
  const std::string_view password = PasswordOf(url);
  if (password.empty()) return out;
  std::vector<std::string_view> secrets = {password};
  size_t start = 0;
  while (start < password.size()) {
    size_t cut = password.find_first_of("/?#", start);
    if (cut == std::string_view::npos) cut = password.size();
    // Skips empty pieces and the uncut password, which is already listed; "ab/cd" adds "ab" and
    // "cd".
    if (cut > start && cut - start < password.size()) {
      secrets.push_back(password.substr(start, cut - start));
    }
    start = cut + 1;
  }
  // Longest first, so that a piece never splits the whole.
  std::sort(secrets.begin(), secrets.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view s : secrets) ReplaceAll(out, s, "***");
  return out;
}

Error HideURLPassword(const Error& error, std::string_view url) {
  if (PasswordOf(url).empty()) return error;
  // The kind is carried over, so callers can still branch on it.
  return Error(HideURLPassword(error.message(), url), error.kind());
}

}  // namespace dm
