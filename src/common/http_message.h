// HttpRequest and HttpResponse: one HTTP exchange as the daemon's routes
// and the API-key filter see it, apart from whichever library parses the
// bytes. A request carries what the client sent (headers and their values
// exactly as sent, the query decoded once, the body whole); a response is
// filled by one handler and written by the server. Neither is shared
// between threads while a handler runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dm {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // the target's path, percent-decoded, without the query
  // The name at the end of a route whose path ends in one (after the name
  // rule passed); empty otherwise.
  std::string name;
  HttpFields query;    // in the order sent, names and values percent-decoded
  HttpFields headers;  // in the order sent; values as sent (not decoded)
  std::string body;
  std::string remote_addr;  // the peer's address, "127.0.0.1" or "::1"

  // The first value of a header (names compare without regard to case),
  // or nullptr.
  const std::string* Header(std::string_view name) const;
  // The first value of a header, or "".
  std::string HeaderValue(std::string_view name) const;
  // The value of a cookie from the "Cookie" headers, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The value of a query parameter (the server has already refused a
  // repeated one), or nullopt.
  std::optional<std::string> Query(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // "" for none
  HttpFields headers;        // besides Content-Type and Content-Length
  std::string body;

  // Replaces every header of that name (case-insensitive) with one.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds one more (several Set-Cookie lines, say).
  void AddHeader(std::string_view name, std::string_view value);
  // The first value of a header, or nullptr.
  const std::string* Header(std::string_view name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Percent-decodes `in` ('+' as a blank too when `plus`), or nullopt for a
// broken escape.
std::optional<std::string> PercentDecode(std::string_view in, bool plus);

// "a=1&b=x+y" as a query string or an HTML form's body
// (application/x-www-form-urlencoded) carries it: the pairs in order, names
// and values decoded with '+' as a blank, empty pieces skipped; nullopt for
// a broken escape.
std::optional<HttpFields> ParseFormFields(std::string_view text);

// The first value of `name` (compared exactly) among `fields`, or nullopt.
std::optional<std::string> FieldValue(const HttpFields& fields, std::string_view name);

// ASCII case-insensitive equality, as header names compare.
bool HeaderNameEquals(std::string_view a, std::string_view b);

}  // namespace dm
