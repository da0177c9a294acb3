// The engine is Boost.Beast over a few Asio I/O threads: every socket is
// read and written without blocking, each connection on a strand of its
// own, so a connection costs a few hundred bytes until it has a whole
// request and no client holds a thread by sending slowly. A whole request
// goes to the request threads; its answer comes back to its strand to be
// written.
#include "app/http/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "app/http/http_reply.h"
#include "common/name_rule.h"
#include "common/printf.h"

namespace dm {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// 400 for a parameter the route does not take or one given twice.
Status CheckQuery(const HttpFields& query, const std::vector<std::string>& takes) {
  for (size_t i = 0; i < query.size(); ++i) {
    const std::string& name = query[i].first;
    if (std::find(takes.begin(), takes.end(), name) == takes.end()) {
      return Errorf("Bad Request: unknown query parameter %q", name);
    }
    for (size_t j = 0; j < i; ++j) {
      if (query[j].first == name) {
        return Errorf("Bad Request: query parameter %q given more than once", name);
      }
    }
  }
  return OkStatus();
}

// Splits the request target into the decoded path and query, or false.
bool SplitTarget(std::string_view target, HttpRequest& req) {
  const size_t q = target.find('?');
  std::optional<std::string> path = PercentDecode(target.substr(0, q), false);
  if (!path) return false;
  req.path = std::move(*path);
  if (q == std::string_view::npos) return true;
  std::optional<HttpFields> query = ParseFormFields(target.substr(q + 1));
  if (!query) return false;
  req.query = std::move(*query);
  return true;
}

// A fixed number of threads running queued jobs in order.
class Workers {
 public:
  explicit Workers(size_t n) {
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Workers() { Stop(); }
  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  // Runs what is queued, then joins.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The most descriptors the process may hold, raised to its hard limit.
size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(lim.rlim_cur);
}

}  // namespace

class HttpConnection;

struct HttpServer::Engine {
  Engine(const HttpServer& server, const HttpServerOptions& options)
      : server(server),
        options(options),
        acceptor(asio::make_strand(io)),
        retry(acceptor.get_executor()),
        workers(options.threads) {}

  const HttpServer& server;
  HttpServerOptions options;
  asio::io_context io;
  // Keeps the I/O threads running while requests are with the request
  // threads and no socket waits; released by Stop.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  tcp::acceptor acceptor;  // on a strand of its own, as is each connection
  asio::steady_timer retry;  // a pause after accept fails (out of descriptors)
  Workers workers;
  std::vector<std::thread> io_threads;
  std::atomic<bool> closing{false};

  // Under mu: the connections, their counts, and the requests handed to
  // the request threads and not yet written back.
  std::mutex mu;
  std::set<std::shared_ptr<HttpConnection>> sessions;
  std::map<std::string, size_t> per_address;
  size_t connections = 0;  // counted ones (not the refused)
  std::condition_variable changed;
  size_t in_flight = 0;
  size_t open_sessions = 0;

  void Accept();
  void Admit(tcp::socket socket);
  void Forget(const std::shared_ptr<HttpConnection>& s);
  std::vector<std::shared_ptr<HttpConnection>> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return {sessions.begin(), sessions.end()};
  }
  void CloseAll();
};

namespace {

// The canned reply of the I/O side itself (limits, malformed requests).
HttpResponse Refusal(int status, std::string_view message) {
  HttpResponse res;
  PlainReply(res, status, message);
  return res;
}

}  // namespace

// One connection: reads a request under the deadlines, hands it to the
// request threads, writes the answer, and reads the next one while the
// connection is kept alive. Runs on its strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpServer::Engine& engine, tcp::socket socket, std::string address, bool counted)
      : engine_(engine),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        address_(std::move(address)),
        counted_(counted) {}

  const std::string& address() const { return address_; }
  // The connection's strand: every handler of it runs there.
  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  bool counted() const { return counted_; }

  void Start() {
    if (!counted_) {
      // Past the connection limits: one 503, then the connection closes.
      Write(Refusal(503, "Service Unavailable: too many connections"), false, false, true);
      return;
    }
    ReadNext();
  }

  // Closes at once unless a request is with the request threads, whose
  // answer is still written.
  void CloseIdle() {
    if (!busy_) Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    engine_.Forget(shared_from_this());
  }

 private:
  // Closes the socket when `after` passes, unless re-armed first.
  void Arm(std::chrono::milliseconds after) {
    const uint64_t generation = ++generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->generation_) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
      self->Close();
    });
  }

  void Disarm() {
    ++generation_;
    timer_.cancel();
  }

  void ReadNext() {
    if (closed_) return;
    if (engine_.closing) {
      Close();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(engine_.options.max_header_bytes));
    parser_->body_limit(engine_.options.max_body_bytes);
    // A new connection is on its first request's deadline at once; a
    // kept-alive one has the idle timeout until a byte of its next request.
    deadline_armed_ = served_ == 0;
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    Arm(served_ == 0 ? engine_.options.request_deadline : engine_.options.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) {
        self->Close();
        return;
      }
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (!deadline_armed_) {
      Arm(engine_.options.request_deadline);
      deadline_armed_ = true;
    }
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      OnReadError(ec);
      return;
    }
    const auto& header = parser_->get();
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     header.version());
      http::async_write(socket_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                          if (wec) {
                            self->Close();
                            return;
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) {
                         self->OnReadError(ec);
                         return;
                       }
                       self->OnRequest();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (closed_ || timed_out_) {
      Close();
      return;
    }
    if (ec == http::error::body_limit) {
      Write(Refusal(413, "Payload Too Large"), false, false, true);
    } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Write(Refusal(431, "Request Header Fields Too Large"), false, false, true);
    } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == http::error::partial_message) {
      Close();
    } else {
      Write(Refusal(400, "Bad Request"), false, false, true);
    }
  }

  void OnRequest() {
    Disarm();
    ++served_;
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(msg.method_string());
    for (const auto& f : msg) {
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req->body = std::move(msg.body());
    req->remote_addr = address_;
    const bool head = msg.method() == http::verb::head;
    keep_alive_ = msg.keep_alive() && served_ < engine_.options.keep_alive_requests;
    version_ = msg.version();
    if (!SplitTarget(msg.target(), *req)) {
      Write(Refusal(400, "Bad Request: the request target is not well formed"), head, false);
      return;
    }
    busy_ = true;
    {
      std::lock_guard<std::mutex> lock(engine_.mu);
      ++engine_.in_flight;
    }
    auto self = shared_from_this();
    engine_.workers.Post([self, req, head] {
      auto res = std::make_shared<HttpResponse>();
      self->engine_.server.Dispatch(*req, *res);
      asio::post(self->socket_.get_executor(), [self, res, head] {
        self->busy_ = false;
        {
          std::lock_guard<std::mutex> lock(self->engine_.mu);
          --self->engine_.in_flight;
        }
        self->engine_.changed.notify_all();
        if (self->closed_) return;
        self->Write(*res, head, self->keep_alive_ && !self->engine_.closing);
      });
    });
  }

  // Writes `res`; then reads the next request when `keep_alive`, or closes
  // (after draining what the client still sends when `linger`, so that it
  // sees the answer rather than a reset).
  void Write(const HttpResponse& res, bool head, bool keep_alive, bool linger = false) {
    if (closed_) return;
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(res.status));
    for (const auto& [n, v] : res.headers) msg->insert(n, v);
    if (!res.content_type.empty()) msg->set(http::field::content_type, res.content_type);
    msg->keep_alive(keep_alive);
    if (head) {
      msg->content_length(res.body.size());
    } else {
      msg->body() = res.body;
      msg->prepare_payload();
    }
    Arm(engine_.options.write_deadline);
    auto done = [self = shared_from_this(), msg, keep_alive, linger](beast::error_code ec, size_t) {
      if (ec || self->closed_) {
        self->Close();
        return;
      }
      self->Disarm();
      if (keep_alive) {
        self->ReadNext();
      } else if (linger) {
        self->Linger();
      } else {
        self->Close();
      }
    };
    if (head) {
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*msg);
      http::async_write_header(socket_, *sr,
                               [sr, done](beast::error_code ec, size_t n) mutable { done(ec, n); });
    } else {
      http::async_write(socket_, *msg, std::move(done));
    }
  }

  // Half-closes and reads away what the client still sends, for a short
  // bounded while, then closes.
  void Linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    Arm(std::chrono::milliseconds(500));
    DrainSome();
  }

  void DrainSome() {
    if (closed_) return;
    if (drained_ > kMaxDrain) {
      Close();
      return;
    }
    if (drain_.empty()) drain_.resize(8192);
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->drained_ += n;
                              self->DrainSome();
                            });
  }

  static constexpr size_t kMaxDrain = 1 << 20;

  HttpServer::Engine& engine_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t generation_ = 0;
  std::string address_;
  bool counted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<char> drain_;  // only while lingering
  size_t drained_ = 0;
  size_t served_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool busy_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
  bool deadline_armed_ = false;
};

void HttpServer::Engine::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (closing || ec == asio::error::operation_aborted) return;
    for (int taken = 0; !ec && taken < 64; ++taken) {
      // accept4 with SOCK_CLOEXEC: no connection leaks into the commands
      // the daemon starts (which would hold it open past its end).
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          break;
        }
        // Out of descriptors, most likely: pause rather than spin.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code wec) {
          if (!wec && !closing) Accept();
        });
        return;
      }
      tcp::socket socket(asio::make_strand(io));
      socket.assign(acceptor.local_endpoint().protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        ec = {};
        continue;
      }
      Admit(std::move(socket));
    }
    Accept();
  });
}

void HttpServer::Engine::Admit(tcp::socket socket) {
  beast::error_code aec;
  const tcp::endpoint peer = socket.remote_endpoint(aec);
  std::string address = aec ? std::string() : peer.address().to_string();
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<HttpConnection> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    const bool counted = connections < options.max_connections &&
                         per_address[address] < options.max_connections_per_address;
    if (counted) {
      ++connections;
      ++per_address[address];
    } else if (per_address[address] == 0) {
      per_address.erase(address);
    }
    s = std::make_shared<HttpConnection>(*this, std::move(socket), std::move(address), counted);
    sessions.insert(s);
    ++open_sessions;
  }
  asio::dispatch(s->executor(), [s] { s->Start(); });
}

void HttpServer::Engine::Forget(const std::shared_ptr<HttpConnection>& s) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (sessions.erase(s) == 0) return;
    if (s->counted()) {
      --connections;
      auto it = per_address.find(s->address());
      if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
    --open_sessions;
  }
  changed.notify_all();
}

void HttpServer::Engine::CloseAll() {
  closing = true;
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  for (const auto& s : Snapshot()) {
    asio::post(s->executor(), [s] { s->CloseIdle(); });
  }
}

HttpServer::HttpServer(std::vector<HttpRoute> routes, std::string host)
    : routes_(std::move(routes)), host_(std::move(host)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const ListenAddr& addr,
                                                      std::vector<HttpRoute> routes,
                                                      const HttpServerOptions& options) {
  const std::string host = addr.host.empty() ? "0.0.0.0" : addr.host;
  std::unique_ptr<HttpServer> s(new HttpServer(std::move(routes), host));
  HttpServerOptions opts = options;
  // Keep descriptors for everything else the process opens.
  const size_t fds = RaiseDescriptorLimit();
  opts.max_connections = std::min(opts.max_connections, fds > 256 ? fds - 128 : fds / 2);
  s->engine_ = std::make_unique<Engine>(*s, opts);
  Engine& e = *s->engine_;

  auto fail = [&](const beast::error_code& ec) {
    return Errorf("failed to listen on %s: %s",
                  (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(addr.port),
                  ec.message());
  };
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  tcp::endpoint endpoint;
  if (!ec) {
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(addr.port));
  } else {
    tcp::resolver resolver(e.io);
    auto found = resolver.resolve(host, std::to_string(addr.port), ec);
    if (ec || found.empty()) return fail(ec ? ec : asio::error::host_not_found);
    endpoint = found.begin()->endpoint();
  }
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          IPPROTO_TCP);
  if (fd < 0) return fail(beast::error_code(errno, beast::system_category()));
  e.acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec);
  }
  // SO_REUSEADDR for a quick restart; never SO_REUSEPORT, which would let
  // a second daemon share the port instead of failing to bind.
  e.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  e.acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  e.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  s->port_ = e.acceptor.local_endpoint().port();
  e.Accept();
  for (size_t i = 0; i < std::max<size_t>(opts.io_threads, 1); ++i) {
    e.io_threads.emplace_back([&e] {
      for (;;) {
        try {
          e.io.run();
          return;
        } catch (const std::exception&) {
          // A handler threw (out of memory); the others go on.
        }
      }
    });
  }
  return s;
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::address() const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return host + ":" + std::to_string(port_);
}

void HttpServer::BeginStop() {
  if (stop_begun_ || !engine_) return;
  stop_begun_ = true;
  stopping_ = true;
  Engine& e = *engine_;
  asio::post(e.acceptor.get_executor(), [&e] { e.CloseAll(); });
}

void HttpServer::Stop() {
  if (stopped_ || !engine_) return;
  stopped_ = true;
  BeginStop();
  Engine& e = *engine_;
  {
    // The requests in flight are answered: their handlers end under their
    // own contexts, and their answers get a short while to be written.
    std::unique_lock<std::mutex> lock(e.mu);
    e.changed.wait(lock, [&e] { return e.in_flight == 0; });
    e.changed.wait_for(lock, kStopWriteGrace, [&e] { return e.open_sessions == 0; });
  }
  // What is left closes on its own strand; the I/O threads then end.
  for (const auto& s : e.Snapshot()) {
    asio::post(s->executor(), [s] { s->Close(); });
  }
  {
    std::unique_lock<std::mutex> lock(e.mu);
    e.changed.wait_for(lock, kStopWriteGrace, [&e] { return e.open_sessions == 0; });
  }
  e.guard.reset();
  e.io.stop();
  for (std::thread& t : e.io_threads) {
    if (t.joinable()) t.join();
  }
  e.workers.Stop();
}

std::vector<const HttpRoute*> HttpServer::Matching(const std::string& path) const {
  std::vector<const HttpRoute*> found;
  for (const HttpRoute& r : routes_) {
    const bool match = r.takes_name ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path;
    if (match) found.push_back(&r);
  }
  return found;
}

void HttpServer::Dispatch(HttpRequest& req, HttpResponse& res) const {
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
    PlainReply(res, 405, "Method Not Allowed");
    res.SetHeader("Allow", AllowHeader(routes));
    return;
  }
  if (Status s = CheckQuery(req.query, route->params); !s.ok()) {
    PlainReply(res, 400, s.error().message());
    return;
  }
  if (route->takes_name) {
    req.name = req.path.substr(route->path.size());
    if (Status s = ValidateJobName(req.name); !s.ok()) {
      PlainReply(res, 400, s.error().message());
      return;
    }
  }
  try {
    route->handler(req, res);
  } catch (const std::exception&) {
    res = HttpResponse();
    PlainReply(res, 500, "Internal Server Error");
  }
}

}  // namespace dm
