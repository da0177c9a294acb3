// HttpServer on a free 127.0.0.1 port, driven with curl: Stop with a
// request in flight answers it and only then returns, and requests that
// come after the stop began are refused (503, or no connection at all).
#include "app/http/http_server.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dm
