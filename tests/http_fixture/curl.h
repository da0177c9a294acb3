// Curl runs the curl program for one HTTP request, the way an operator or
// a job system would call the daemon, and returns the status, headers and
// body. Independent of the server code under test.
//
//   CurlRequest req;
//   req.method = "POST";
//   req.url = base + "/v1/fetch";
//   req.headers = {"X-API-Key: " + key};
//   req.body = R"({"job": ...})";
//   CurlReply r = Curl(req);
//   EXPECT_EQ(r.status, 202) << r.Describe();
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dm {

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool chunked = false;  // send the body with chunked transfer coding
  int max_seconds = 30;
};

struct CurlReply {
  int status = 0;     // 0 when no response arrived
  int exit_code = 0;  // curl's own exit status
  std::string headers;
  std::string body;
  std::string error;  // curl's standard error

  // The first value of header `name` (case-insensitive), or empty.
  std::string Header(const std::string& name) const;
  std::string Describe() const;
};

CurlReply Curl(const CurlRequest& request);

// The path of curl on PATH, or empty.
std::string FindCurl();

}  // namespace dm
