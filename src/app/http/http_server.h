// HttpServer serves a table of routes on one address from Start until
// Stop: a few I/O threads read and write every socket without blocking,
// handlers run on a fixed pool of request threads and see only the
// library-neutral HttpRequest and HttpResponse.
//
// Every request is answered by the table: a path no route has is 404, a
// method its routes do not take is 405 (with "Allow"), a body over the
// limit is 413, and a route whose path ends in a name ("/v1/transfers/<name>")
// sees the name (HttpRequest::name) only after it passed the name rule (400
// with the rule's message otherwise). A query parameter the route does not
// take, or one given twice, is 400 on every route. Once Stop has begun, requests that reach the table
// are answered 503; Stop returns when every request in flight has been
// answered and the listening socket is closed. Handlers run on the request
// threads, several at once, and must be safe for that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/http_message.h"
#include "common/result.h"
#include "config/validation.h"

namespace dm {

struct HttpRoute {
  std::string method;  // "GET" (which also answers HEAD) or "POST"
  // The whole path; with `takes_name`, the part before the name.
  std::string path;
  bool takes_name = false;
  HttpHandler handler;
  // The query parameters the route takes, each at most once.
  std::vector<std::string> params = {};
};

struct HttpServerOptions {
  // Threads that run the handlers.
  size_t threads = 64;
  // Threads that read and write the sockets (each connection's work is
  // serialized on a strand of its own).
  size_t io_threads = 4;
  // Bodies (with a length or chunked) past this are refused with 413 and
  // the connection closed, before any handler sees the request.
  size_t max_body_bytes = 64 * 1024;
  // The request line and headers together; past it, 431 and closed.
  size_t max_header_bytes = 16 * 1024;
  // From the first byte of a request (or the connection's opening) to its
  // last; a request not whole by then has its connection closed.
  std::chrono::milliseconds request_deadline{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{5000};
  // How long writing one answer may take.
  std::chrono::milliseconds write_deadline{10000};
  // Requests one connection may carry before the server closes it.
  size_t keep_alive_requests = 1000;
  // Connections held open at once, in all and from one client address;
  // one past either gets 503 "Service Unavailable: too many connections"
  // and is closed. The overall figure is lowered to fit the descriptor
  // limit (which Start raises to its hard limit).
  size_t max_connections = 16384;
  size_t max_connections_per_address = 512;
};

// How long Stop lets the answers of the requests in flight be written.
inline constexpr std::chrono::milliseconds kStopWriteGrace{300};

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

  // Refuses new connections and closes every one that has no request
  // with a handler; requests that reach the table from now on get 503.
  // Returns at once. Idempotent.
  void BeginStop();
  // BeginStop, then waits for the handlers in flight to return, lets
  // their answers be written for up to kStopWriteGrace, and closes what
  // is left. Idempotent; call from one thread.
  void Stop();

 private:
  struct Engine;
  friend class HttpConnection;
  HttpServer(std::vector<HttpRoute> routes, std::string host);
  // Answers one whole request from the table.
  void Dispatch(HttpRequest& req, HttpResponse& res) const;
  // The routes whose path matches, or empty.
  std::vector<const HttpRoute*> Matching(const std::string& path) const;

  const std::vector<HttpRoute> routes_;
  const std::string host_;
  int port_ = 0;
  std::unique_ptr<Engine> engine_;
  std::atomic<bool> stopping_{false};
  bool stop_begun_ = false;
  bool stopped_ = false;
};

}  // namespace dm
