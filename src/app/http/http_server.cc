#include "app/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "app/http/http_reply.h"
#include "common/name_rule.h"
#include "common/printf.h"

namespace dm {
namespace {

bool TakesMethod(const HttpRoute& route, const std::string& method) {
  return route.method == method || (method == "HEAD" && route.method == "GET");
}

std::string AllowHeader(const std::vector<const HttpRoute*>& routes) {
  std::string allow;
  auto add = [&](const std::string& m) {
    if (allow.find(m) != std::string::npos) return;
    if (!allow.empty()) allow += ", ";
    allow += m;
  };
  for (const HttpRoute* r : routes) {
    add(r->method);
    if (r->method == "GET") add("HEAD");
  }
  return allow;
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

}  // namespace

std::string PathName(const httplib::Request& req, const HttpRoute& route) {
  return req.path.size() > route.path.size() ? req.path.substr(route.path.size()) : "";
}

HttpServer::HttpServer(std::vector<HttpRoute> routes, std::string host)
    : routes_(std::move(routes)), host_(std::move(host)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const ListenAddr& addr,
                                                      std::vector<HttpRoute> routes,
                                                      const HttpServerOptions& options) {
  const std::string host = addr.host.empty() ? "0.0.0.0" : addr.host;
  std::unique_ptr<HttpServer> s(new HttpServer(std::move(routes), host));
  httplib::Server& svr = s->server_;
  const size_t threads = options.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_payload_max_length(options.max_body_bytes);
  // SO_REUSEADDR for a quick restart, but not httplib's default
  // SO_REUSEPORT, which would let a second daemon share the port (and its
  // connections) instead of failing to bind.
  // TCP_NODELAY (inherited by the accepted connections): a reply goes out
  // in more than one write, and Nagle's wait for the peer's delayed ACK
  // would add some 40 ms to every request on a kept-alive connection.
  int* listen_fd = &s->listen_fd_;
  svr.set_socket_options([listen_fd](int sock) {
    *listen_fd = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  svr.set_keep_alive_timeout(options.keep_alive_seconds);
  svr.set_keep_alive_max_count(options.keep_alive_requests);
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);

  HttpServer* self = s.get();
  auto dispatch = [self](const httplib::Request& req, httplib::Response& res) {
    self->Dispatch(req, res);
  };
  // One catch-all per method httplib routes, so the table decides 404 and
  // 405 itself (and bodies are read, and limited, before it runs).
  svr.Get(".*", dispatch);
  svr.Post(".*", dispatch);
  svr.Put(".*", dispatch);
  svr.Patch(".*", dispatch);
  svr.Delete(".*", dispatch);
  svr.Options(".*", dispatch);
  svr.set_error_handler(
      [self](const httplib::Request& req, httplib::Response& res) { self->FillError(req, res); });
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        PlainReply(res, 500, "Internal Server Error");
      });

  errno = 0;
  int port = addr.port;
  bool bound = false;
  if (port == 0) {
    port = svr.bind_to_any_port(host);
    bound = port > 0;
  } else {
    bound = svr.bind_to_port(host, port);
  }
  if (!bound) {
    const int err = errno;
    return Errorf("failed to listen on %s: %s",
                  (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(addr.port),
                  err != 0 ? std::strerror(err) : "cannot bind");
  }
  // httplib listens with a backlog of 5; many clients connecting at once
  // would overflow it and wait a whole SYN retransmission (1 s, then 3 s)
  // each. Listening again on the bound socket only raises the backlog.
  if (s->listen_fd_ >= 0) ::listen(s->listen_fd_, SOMAXCONN);
  s->port_ = port;
  s->thread_ = std::thread([self] {
    self->server_.listen_after_bind();
    self->finished_ = true;
  });
  return s;
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::address() const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return host + ":" + std::to_string(port_);
}

void HttpServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  // stop() does nothing until the accept loop has started; repeat until
  // the loop has ended.
  while (thread_.joinable() && !finished_) {
    server_.stop();
    for (int i = 0; i < 10 && !finished_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<const HttpRoute*> HttpServer::Matching(const std::string& path) const {
  std::vector<const HttpRoute*> found;
  for (const HttpRoute& r : routes_) {
    const bool match = r.takes_name ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path;
    if (match) found.push_back(&r);
  }
  return found;
}

void HttpServer::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  if (stopping_) {
    PlainReply(res, 503, "Service Unavailable: the server is shutting down");
    return;
  }
  const std::vector<const HttpRoute*> routes = Matching(req.path);
  if (routes.empty()) {
    PlainReply(res, 404, "Not Found");
    return;
  }
  const HttpRoute* route = nullptr;
  for (const HttpRoute* r : routes) {
    if (TakesMethod(*r, req.method)) {
      route = r;
      break;
    }
  }
  if (route == nullptr) {
    res.set_header("Allow", AllowHeader(routes));
    PlainReply(res, 405, "Method Not Allowed");
    return;
  }
  if (route->takes_name) {
    if (Status s = ValidateJobName(PathName(req, *route)); !s.ok()) {
      PlainReply(res, 400, s.error().message());
      return;
    }
  }
  try {
    route->handler(req, res);
  } catch (const std::exception&) {
    res = httplib::Response();
    PlainReply(res, 500, "Internal Server Error");
  }
}

void HttpServer::FillError(const httplib::Request& req, httplib::Response& res) const {
  if (!res.body.empty()) return;
  if (res.status == 404 && !Matching(req.path).empty()) {
    // A method httplib has no table for (TRACE, CONNECT) on a known path.
    res.set_header("Allow", AllowHeader(Matching(req.path)));
    PlainReply(res, 405, "Method Not Allowed");
    return;
  }
  if (res.status == 400 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
      !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    PlainReply(res, 400, "Bad Request: the request has no Content-Length (send an empty body)");
    return;
  }
  PlainReply(res, res.status, StatusText(res.status));
}

}  // namespace dm
