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

void JSONReply(httplib::Response& res, int status, const nlohmann::ordered_json& document) {
  res.status = status;
  // Invalid UTF-8 in a name or a message is replaced, never a failure.
  std::string body = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body.push_back('\n');
  res.set_content(body, "application/json");
}

}  // namespace dm
