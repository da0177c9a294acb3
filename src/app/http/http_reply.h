// The replies of the daemon's HTTP server. Failures are plain text, as the
// API-key filter writes its 401s: the message and a line feed, content type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
// Successes are JSON documents, written by JSONWriter (one line). Both only
// write the response they are given, so any request thread may call them.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace dm {

void PlainReply(httplib::Response& res, int status, std::string_view message);

// `document` (JSONWriter's Line()) with content type "application/json".
void JSONReply(httplib::Response& res, int status, std::string document);

}  // namespace dm
