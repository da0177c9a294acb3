// The API-key filter in front of the daemon's HttpServer on a free
// 127.0.0.1 port, driven by a real httplib::Client.
#include "auth/auth_middleware.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "app/http/http_server.h"
#include "auth/api_key.h"

namespace dm {
namespace {

using ::testing::HasSubstr;

// Only the text after the timestamp, with the final newline included. The bypass test adds 20 to
// this length for the timestamp, so the text must match the server's output byte for byte.
constexpr char kBypassWarning[] =
    "WARNING: Insecure authentication bypass enabled: SKIFFLE_ALLOW_INSECURE_AUTH=1 and "
    "SKIFFLE_DEBUG=1; do NOT use this configuration in production.\n";

// Sets or clears the two switches for one case and restores them after.
class ScopedEnv {
 public:
  // A null argument unsets the variable, which differs from setting it to "". Both earlier values
  // are saved before the body of the test runs.
  ScopedEnv(const char* allow, const char* debug) {
    Save("SKIFFLE_ALLOW_INSECURE_AUTH", allow);
    Save("SKIFFLE_DEBUG", debug);
  }
  // A variable that was unset before is unset again rather than left as an empty string, so later
  // tests start from the same environment.
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Save(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the variable is changed.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A server whose one route "/whoami" sits behind the filter and answers
// with the JSON of the user it was handed.
class FilteredServer {
 public:
  // A constructor has no return value to report with, so a failed start is recorded as a test
  // failure and port_ stays at -1. Tests therefore assert that port() is positive before they send
  // anything.
  explicit FilteredServer(const AuthConfig& cfg) {
    std::vector<HttpRoute> routes = {
        {"GET", "/whoami", false,
         AuthMiddleware(cfg, [this](const HttpRequest&, HttpResponse& res, const User& user) {
           ++calls_;
           res.body = ToJson(user).dump();
           res.content_type = "application/json";
         })}};
    // Port 0 lets the system pick a free port, which is then read back from the running server.
    Result<std::unique_ptr<HttpServer>> server =
        HttpServer::Start(ListenAddr{"127.0.0.1", 0}, routes, HttpServerOptions{});
    if (!server.ok()) {
      ADD_FAILURE() << server.error().message();
      return;
    }
    server_ = std::move(*server);
    port_ = server_->port();
  }

  int port() const { return port_; }
  int calls() const { return calls_; }

  // Each call makes its own client, so no connection or header is carried over from one case to
  // the next.
  httplib::Result Get(const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get("/whoami", headers);
  }

 private:
  std::unique_ptr<HttpServer> server_;
  int port_ = -1;
  // Atomic because the test thread is blocked in Get while the handler counts on another thread.
  std::atomic<int> calls_{0};
};

struct Reply {
  int status;
  std::string body;
  std::string content_type;
  std::string nosniff;
  std::string err;  // what the server wrote on standard error meanwhile
};

// The server lives in this process, so capturing standard error around the request also catches
// what the server writes. The capture ends before any failure is reported. A failed request
// returns a zeroed Reply with status 0, so the caller's status check fails as well.
Reply Fetch(FilteredServer& server, const httplib::Headers& headers) {
  ::testing::internal::CaptureStderr();
  httplib::Result res = server.Get(headers);
  Reply r{};
  r.err = ::testing::internal::GetCapturedStderr();
  if (!res) {
    ADD_FAILURE() << "request failed: " << httplib::to_string(res.error());
    return r;
  }
  r.status = res->status;
  r.body = res->body;
  r.content_type = res->get_header_value("Content-Type");
  r.nosniff = res->get_header_value("X-Content-Type-Options");
  return r;
}

// `message` is given without its line end; the body must be exactly that text plus one newline.
void ExpectUnauthorized(const Reply& r, const std::string& message, const std::string& what) {
  EXPECT_EQ(r.status, 401) << what;
  EXPECT_EQ(r.body, message + "\n") << what;
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.nosniff, "nosniff") << what;
}

TEST(AuthMiddlewareTest, EnabledChecksTheHeader) {
  AuthConfig cfg;
  cfg.enabled = true;
  // The configuration holds the digest of the key and not the key itself. The "digest instead of
  // key" row below sends that stored digest and must be refused.
  cfg.api_keys["bob"] = APIKeyEntry{HashAPIKey("bob-key"), false, {"ops"}, {{"jobs:read", true}}};
  FilteredServer server(cfg);
  ASSERT_GT(server.port(), 0);
  // The switches do nothing while authentication is on.
  ScopedEnv env("1", "1");

  const std::string missing = "Unauthorized: Missing API key in X-API-Key header";
  const std::string invalid = "Unauthorized: Invalid API key";
  struct Case {
    const char* what;
    // Headers is a multimap, which lets one case send the same header name twice.
    httplib::Headers headers;
    const char* reject;  // nullptr: reaches the handler as bob
  };
  const Case cases[] = {
      {"no header", {}, missing.c_str()},
      {"empty header", {{"X-API-Key", ""}}, missing.c_str()},
      {"wrong key", {{"X-API-Key", "nope"}}, invalid.c_str()},
      {"key in another case", {{"X-API-Key", "BOB-KEY"}}, invalid.c_str()},
      {"digest instead of key", {{"X-API-Key", HashAPIKey("bob-key")}}, invalid.c_str()},
      {"key under another header", {{"Authorization", "bob-key"}}, missing.c_str()},
      {"good key", {{"X-API-Key", "bob-key"}}, nullptr},
      {"header name in lower case", {{"x-api-key", "bob-key"}}, nullptr},
      {"header name in mixed case", {{"X-Api-KEY", "bob-key"}}, nullptr},
      // The value is compared as sent: nothing is percent-decoded or cut.
      {"key percent-encoded", {{"X-API-Key", "%62%6f%62-key"}}, invalid.c_str()},
      {"key and an encoded NUL", {{"X-API-Key", "bob-key%00garbage"}}, invalid.c_str()},
      {"key and a suffix", {{"X-API-Key", "bob-key garbage"}}, invalid.c_str()},
      {"first of two values counts",
       {{"X-API-Key", "nope"}, {"X-API-Key", "bob-key"}},
       invalid.c_str()},
  };
  // The expected count rises only for accepted rows, and it is compared after each request. A
  // refused request that still reached the handler would fail here even if its reply looked right.
  int want_calls = 0;
  for (const Case& c : cases) {
    Reply r = Fetch(server, c.headers);
    EXPECT_EQ(r.err, "") << c.what << ": nothing is logged for a key";
    if (c.reject) {
      ExpectUnauthorized(r, c.reject, c.what);
    } else {
      ++want_calls;
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.body,
                R"({"name":"bob","admin":false,"roles":["ops"],"permissions":{"jobs:read":true}})")
          << c.what;
    }
    EXPECT_EQ(server.calls(), want_calls) << c.what;
  }
}

TEST(AuthMiddlewareTest, DisabledPassesOnlyWithBothSwitches) {
  AuthConfig cfg;  // authentication off
  cfg.api_keys["bob"] = APIKeyEntry{HashAPIKey("bob-key"), false, {}, {}};
  FilteredServer server(cfg);
  ASSERT_GT(server.port(), 0);

  struct Case {
    const char* allow;
    const char* debug;
    bool passes;
  };
  // Both switches must be exactly "1": the near misses "true" and "1 " (with a trailing space) are
  // refused like an unset or empty variable. Only the last row passes.
  const Case cases[] = {
      {nullptr, nullptr, false}, {"1", nullptr, false}, {nullptr, "1", false}, {"1", "0", false},
      {"true", "1", false},      {"1", "1 ", false},    {"", "", false},       {"1", "1", true},
  };
  int want_calls = 0;
  for (const Case& c : cases) {
    const std::string what = std::string("allow=") + (c.allow ? c.allow : "(unset)") +
                             " debug=" + (c.debug ? c.debug : "(unset)");
    // The server is already running when the variables change, so the last row can pass only if
    // the filter reads them per request and not once at construction.
    ScopedEnv env(c.allow, c.debug);
    // The key, good or not, plays no part.
    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"X-API-Key", "bob-key"}}}) {
      Reply r = Fetch(server, headers);
      if (!c.passes) {
        ExpectUnauthorized(r, "Unauthorized: Authentication disabled", what);
        EXPECT_EQ(r.err, "") << what;
        continue;
      }
      ++want_calls;
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.body, R"({"name":"default","admin":true,"roles":null,"permissions":null})")
          << what;
      // One warning line per request: "YYYY/MM/DD HH:MM:SS " then the text.
      EXPECT_EQ(r.err.size(), 20 + std::string(kBypassWarning).size()) << r.err;
      EXPECT_THAT(r.err, HasSubstr(kBypassWarning));
    }
    // Checked after both requests of a row, so the passing row has to raise the count by two.
    EXPECT_EQ(server.calls(), want_calls) << what;
  }
}

}  // namespace
}  // namespace dm
