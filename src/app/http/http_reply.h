// The replies of the daemon's HTTP server. Failures are plain text, as the
// API-key filter writes its 401s: the message and a line feed, content type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
// Successes are JSON documents, written by JSONWriter (one line), or HTML
// pages. Each only writes the response it is given, so any request thread
// may call them.
#pragma once

#include <string>
#include <string_view>

#include "common/http_message.h"

namespace dm {

void PlainReply(HttpResponse& res, int status, std::string_view message);

// `document` (JSONWriter's Line()) with content type "application/json".
void JSONReply(HttpResponse& res, int status, std::string document);

// A page, content type "text/html; charset=utf-8", with "nosniff".
void HtmlReply(HttpResponse& res, int status, std::string page);

// A redirect (303 See Other by default) to `location`, with a one-line
// plain-text body naming it.
void RedirectReply(HttpResponse& res, std::string_view location, int status = 303);

}  // namespace dm
