// HttpServer on a free 127.0.0.1 port, driven with curl: Stop with a
// request in flight answers it and only then returns, and requests that
// come after the stop began are refused (503, or no connection at all).
#include "app/http/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http_fixture/curl.h"

namespace dm {
namespace {

using std::chrono::seconds;

// A one-way gate a handler waits at.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitOpen(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

CurlReply Get(const std::string& url) {
  CurlRequest r;
  r.url = url;
  return Curl(r);
}

TEST(HttpServerTest, StopAnswersTheRequestInFlightFirst) {
  Gate entered;
  Gate release;
  std::atomic<bool> released{false};
  std::vector<HttpRoute> routes = {
      {"GET", "/slow", false,
       [&](const HttpRequest&, HttpResponse& res) {
         entered.Open();
         release.WaitOpen(seconds(120));
         res.body = "slow done\n";
         res.content_type = "text/plain";
       }},
      {"GET", "/fast", false,
       [](const HttpRequest&, HttpResponse& res) {
         res.body = "fast\n";
         res.content_type = "text/plain";
       }},
  };
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start(ListenAddr{"127.0.0.1", 0}, routes, HttpServerOptions{});
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string base = "http://" + (*server)->address();
  ASSERT_EQ(Get(base + "/fast").status, 200);

  std::future<CurlReply> slow = std::async(std::launch::async, [&] { return Get(base + "/slow"); });
  ASSERT_TRUE(entered.WaitOpen(seconds(60)));
  std::atomic<bool> stop_returned{false};
  bool released_before_return = false;
  std::thread stopper([&] {
    (*server)->Stop();
    released_before_return = released;
    stop_returned = true;
  });

  // Once the stop has begun, a new request is refused one way or the other.
  CurlReply late;
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  do {
    late = Get(base + "/fast");
  } while (late.status == 200 && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(late.status == 503 || late.status == 0) << late.Describe();
  if (late.status == 503) {
    EXPECT_EQ(late.body, "Service Unavailable: the server is shutting down\n");
  }
  EXPECT_FALSE(stop_returned);

  released = true;
  release.Open();
  CurlReply answered = slow.get();
  EXPECT_EQ(answered.status, 200) << answered.Describe();
  EXPECT_EQ(answered.body, "slow done\n");
  stopper.join();
  EXPECT_TRUE(released_before_return);
  // Nothing listens any more.
  EXPECT_EQ(Get(base + "/fast").status, 0);
}

TEST(HttpServerTest, PortInUseAndStopWithoutRequests) {
  Result<std::unique_ptr<HttpServer>> first =
      HttpServer::Start(ListenAddr{"127.0.0.1", 0}, {}, HttpServerOptions{});
  ASSERT_TRUE(first.ok()) << first.error().message();
  Result<std::unique_ptr<HttpServer>> second =
      HttpServer::Start(ListenAddr{"127.0.0.1", (*first)->port()}, {}, HttpServerOptions{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "failed to listen on 127.0.0.1:" + std::to_string((*first)->port()) +
                ": Address already in use");
  // An idle kept-alive connection does not hold the stop up for long.
  EXPECT_EQ(Get("http://" + (*first)->address() + "/x").status, 404);
  const auto t0 = std::chrono::steady_clock::now();
  (*first)->Stop();
  (*first)->Stop();  // idempotent
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));
}

// A raw connection from `source` (a loopback address), with a receive
// timeout so that no read waits past the test's bounds.
int Dial(int port, const char* source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// What the server sent until it closed (or the receive timeout).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

TEST(HttpServerTest, LimitsAndDeadlinesBeforeAnyHandler) {
  std::atomic<int> calls{0};
  std::vector<HttpRoute> routes = {{"POST", "/echo", false,
                                    [&](const HttpRequest& req, HttpResponse& res) {
                                      ++calls;
                                      res.body = req.body;
                                    }},
                                   {"GET", "/ok", false, [](const HttpRequest&, HttpResponse& res) {
                                      res.body = "ok";
                                    }}};
  // Each server tests one bound; the others stay far off, so that a loaded
  // machine that is slow to read a request never meets a deadline the case
  // is not about, and a closed connection that the server has not yet
  // seen close never counts against the next one's address.
  using ms = std::chrono::milliseconds;
  auto start = [&](ms request_deadline, ms idle_timeout, size_t per_address) {
    HttpServerOptions options;
    options.max_body_bytes = 1024;
    options.max_header_bytes = 512;
    options.request_deadline = request_deadline;
    options.idle_timeout = idle_timeout;
    options.max_connections_per_address = per_address;
    return HttpServer::Start(ListenAddr{"127.0.0.1", 0}, routes, options);
  };
  const ms far(60000);
  Result<std::unique_ptr<HttpServer>> server = start(far, far, 100);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Result<std::unique_ptr<HttpServer>> deadline_server = start(ms(300), far, 100);
  ASSERT_TRUE(deadline_server.ok()) << deadline_server.error().message();
  Result<std::unique_ptr<HttpServer>> idle_server = start(far, ms(200), 100);
  ASSERT_TRUE(idle_server.ok()) << idle_server.error().message();
  Result<std::unique_ptr<HttpServer>> capped_server = start(far, far, 2);
  ASSERT_TRUE(capped_server.ok()) << capped_server.error().message();
  const int port = (*server)->port();

  struct Case {
    const char* what;
    std::string send;
    std::string reply_starts;  // "" for a close without a reply
  };
  const std::string big_chunk = "800\r\n" + std::string(0x800, 'b') + "\r\n";
  const std::vector<Case> cases = {
      {"chunked body past the cap",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunk,
       "HTTP/1.1 413"},
      {"length past the cap", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413"},
      {"headers past the cap",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"not HTTP", std::string("\x01\x02garbage\r\n\r\n"), "HTTP/1.1 400"},
      {"broken escape in the path", "GET /o%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    const int fd = Dial(port);
    ASSERT_GE(fd, 0) << c.what;
    Send(fd, c.send);
    const std::string got = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(got.substr(0, c.reply_starts.size()), c.reply_starts) << c.what << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what << ": " << got;
  }
  EXPECT_EQ(calls, 0);

  // A request that trickles in is cut at its deadline, counted from the
  // connection's opening; an idle kept-alive connection at its timeout.
  {
    const int fd = Dial((*deadline_server)->port());
    const auto t0 = std::chrono::steady_clock::now();
    const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\n";
    bool closed = false;
    for (size_t i = 0; i < 400 && !closed; ++i) {
      if (::send(fd, &head[i % head.size()], 1, MSG_NOSIGNAL) < 0) closed = true;
      char b;
      closed = closed || ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
      std::this_thread::sleep_for(ms(25));
    }
    EXPECT_TRUE(closed) << "a trickling request outlived its deadline";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, ms(250));
    ::close(fd);
  }
  {
    const int fd = Dial((*idle_server)->port());
    Send(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = ReadAll(fd);  // the answer, then the idle close
    // Well before the 20 s receive timeout, which would end the read too.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(15));
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    ::close(fd);
  }
  // Two connections from one address; the third gets 503 while another
  // address is served.
  const int capped = (*capped_server)->port();
  const int a = Dial(capped, "127.0.0.9");
  const int b = Dial(capped, "127.0.0.9");
  const int c = Dial(capped, "127.0.0.9");
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
  const std::string refused = ReadAll(c);
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
  EXPECT_NE(refused.find("Service Unavailable: too many connections"), std::string::npos);
  EXPECT_EQ(Get("http://" + (*capped_server)->address() + "/ok").status, 200);
  for (int fd : {a, b, c}) ::close(fd);
}

}  // namespace
}  // namespace dm
