/*
 * Fills in the caller's response with status, body and content type; sending it is left to the
 * caller.
 */
#include "app/http/http_reply.h"

#include <string>
#include <utility>

namespace dm {

void PlainReply(HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  // Browsers then keep to the declared type instead of guessing one from the body.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
  res.content_type = "text/plain; charset=utf-8";
}

void JSONReply(HttpResponse& res, int status, std::string document) {
  res.status = status;
  res.body = std::move(document);
  res.content_type = "application/json";
}

void HtmlReply(HttpResponse& res, int status, std::string page) {
  res.status = status;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(page);
  res.content_type = "text/html; charset=utf-8";
}

void RedirectReply(HttpResponse& res, std::string_view location, int status) {
  // With location "/a" the body is "See /a" and a line feed.
  PlainReply(res, status, std::string("See ") + std::string(location));
  res.SetHeader("Location", location);
}

}  // namespace dm
