#include "app/http/http_reply.h"

#include <string>

namespace dm {

void PlainReply(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  res.set_content(body, "text/plain; charset=utf-8");
}

void JSONReply(httplib::Response& res, int status, std::string document) {
  res.status = status;
  res.set_content(std::move(document), "application/json");
}

}  // namespace dm
