// The replies of the daemon's HTTP server. Failures are plain text, as the
// API-key filter writes its 401s: the message and a line feed, content type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
// Successes are JSON documents. Both only write the response they are given,
// so any request thread may call them.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace dm {

void PlainReply(httplib::Response& res, int status, std::string_view message);

// The document, compact, with content type "application/json".
void JSONReply(httplib::Response& res, int status, const nlohmann::ordered_json& document);

}  // namespace dm
