// HttpServer serves a table of routes with cpp-httplib on one address from
// Start until Stop, on a fixed pool of request threads.
//
// Every request is answered by the table: a path no route has is 404, a
// method its routes do not take is 405 (with "Allow"), a body over the
// limit is 413, and a route whose path ends in a name ("/v1/transfers/<name>")
// sees the name only after it passed the name rule (400 with the rule's
// message otherwise). Once Stop has begun, requests that reach the table
// are answered 503; Stop returns when every request in flight has been
// answered and the listening socket is closed. Handlers run on the request
// threads, several at once, and must be safe for that.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "config/validation.h"

namespace dm {

struct HttpRoute {
  std::string method;  // "GET" (which also answers HEAD) or "POST"
  // The whole path; with `takes_name`, the part before the name.
  std::string path;
  bool takes_name = false;
  httplib::Server::Handler handler;
};

// The name at the end of a `takes_name` route's path.
std::string PathName(const httplib::Request& req, const HttpRoute& route);

struct HttpServerOptions {
  size_t threads = 64;
  size_t max_body_bytes = 64 * 1024;
  // How long an idle kept-alive connection is held open; it also bounds
  // how long Stop waits for idle connections.
  int keep_alive_seconds = 1;
  // Requests one connection may carry before the server closes it.
  size_t keep_alive_requests = 100;
};

class HttpServer {
 public:
  // Binds (port 0: any free port) and starts serving. Errors: "failed to
  // listen on %s: %s".
  static Result<std::unique_ptr<HttpServer>> Start(const ListenAddr& addr,
                                                   std::vector<HttpRoute> routes,
                                                   const HttpServerOptions& options);
  ~HttpServer();  // stops the server if Stop was not called
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "host:port" as bound (IPv6 hosts in brackets).
  std::string address() const;
  int port() const { return port_; }

  // Idempotent; call from one thread.
  void Stop();

 private:
  HttpServer(std::vector<HttpRoute> routes, std::string host);
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;
  // Fills the body of an error reply that has none (httplib's own 400s,
  // 413s and the 404s of methods it has no table for).
  void FillError(const httplib::Request& req, httplib::Response& res) const;
  // The routes whose path matches, or empty.
  std::vector<const HttpRoute*> Matching(const std::string& path) const;

  const std::vector<HttpRoute> routes_;
  const std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;  // the listening socket, owned by server_
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  bool stopped_ = false;
};

}  // namespace dm
