/*
 * Checks the port range, the Redis address check and the listen address parser through their exact
 * messages. Both address functions split the text the same way but read the port differently: the
 * Redis one takes a leading integer and ignores what follows, while the listen one wants digits
 * only and also accepts 0 and an empty host. The tables put these differences side by side with
 * the errors of the shared split.
 */
#include "config/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

std::string Message(const Status& s) { return s.ok() ? "" : s.error().message(); }

TEST(ValidatePortTest, Range) {
  for (int64_t ok : {int64_t{1}, int64_t{22}, int64_t{6379}, int64_t{65535}})
    EXPECT_TRUE(ValidatePort(ok).ok()) << ok;
  // The last value needs more than 32 bits: cut down to an int it would become 0, and the message
  // would show the wrong number.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}, int64_t{1} << 40}) {
    EXPECT_EQ(Message(ValidatePort(bad)),
              "invalid port: " + std::to_string(bad) + " (must be 1-65535)");
  }
}

TEST(ValidateRedisAddrTest, Cases) {
  struct Case {
    std::string addr;
    std::string want;  // empty: passes
  };
  // The split works from the last colon. In "[::1]x:6379" the character after "]" is "x", so the
  // port counts as missing; in "[::1]:1:6379" it is a colon, so there are too many. In
  // "[a[b]:6379" the search for a stray "[" starts after the opening one and finds the second.
  // 65536 is read and then refused by the range check, while the twenty nines do not fit 64 bits
  // and fail while being read.
  const std::vector<Case> cases = {
      {"localhost:6379", ""},
      {"127.0.0.1:1", ""},
      {"[::1]:6379", ""},
      {"redis:6379abc", ""},  // trailing text after the digits is ignored
      {"redis: 6379", ""},    // leading blanks are skipped
      {"redis:+6379", ""},
      {"localhost", "invalid redis address format: address localhost: missing port in address"},
      {"a:b:6379", "invalid redis address format: address a:b:6379: too many colons in address"},
      {"::1:6379", "invalid redis address format: address ::1:6379: too many colons in address"},
      {"[::1:6379", "invalid redis address format: address [::1:6379: missing ']' in address"},
      {"[::1]", "invalid redis address format: address [::1]: missing port in address"},
      {"[::1]x:6379", "invalid redis address format: address [::1]x:6379: missing port in address"},
      {"[::1]:1:6379",
       "invalid redis address format: address [::1]:1:6379: too many colons in address"},
      {"a[b:6379", "invalid redis address format: address a[b:6379: unexpected '[' in address"},
      {"a]b:6379", "invalid redis address format: address a]b:6379: unexpected ']' in address"},
      {"[a[b]:6379", "invalid redis address format: address [a[b]:6379: unexpected '[' in address"},
      {"", "invalid redis address format: missing port in address"},
      {":6379", "redis host cannot be empty"},
      {"[]:6379", "redis host cannot be empty"},
      {"localhost:", "invalid port number \"\": EOF"},
      {"localhost:  ", "invalid port number \"  \": EOF"},
      {"localhost:-", "invalid port number \"-\": expected integer"},
      {"localhost:+", "invalid port number \"+\": expected integer"},
      {"localhost: -", "invalid port number \" -\": expected integer"},
      {"localhost:abc", "invalid port number \"abc\": expected integer"},
      {"localhost:+x", "invalid port number \"+x\": expected integer"},
      {"localhost:0", "invalid port: 0 (must be 1-65535)"},
      {"localhost:-5", "invalid port: -5 (must be 1-65535)"},
      {"localhost:65536", "invalid port: 65536 (must be 1-65535)"},
      {"localhost:99999999999999999999",
       "invalid port number \"99999999999999999999\": parsing \"99999999999999999999\": value "
       "out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(ValidateRedisAddr(c.addr)), c.want) << "addr: " << c.addr;
  }
}

// The error is wrapped with a prefix and then passed through HideURLPassword; the cause has to
// survive both, still with its own message and no prefix.
TEST(ValidateRedisAddrTest, KeepsTheSplitterErrorAsCause) {
  Status s = ValidateRedisAddr("localhost");
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "address localhost: missing port in address");
}

TEST(ParseListenAddrTest, Cases) {
  struct Case {
    std::string addr;
    std::string host;
    int port;
    std::string want;  // empty: parses
  };
  // Leading zeros do not count towards the size limit: "00065535" has five digits left after its
  // three zeros and parses as 65535. The long row of nines is refused without being converted,
  // which would overflow, and its message repeats the text as written.
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, ""},
      {"localhost:1", "localhost", 1, ""},
      {"[::1]:9464", "::1", 9464, ""},
      {":9464", "", 9464, ""},              // every interface
      {"127.0.0.1:0", "127.0.0.1", 0, ""},  // any free port
      {"127.0.0.1:00065535", "127.0.0.1", 65535, ""},
      {"127.0.0.1", "", 0, "address 127.0.0.1: missing port in address"},
      {"::1:9464", "", 0, "address ::1:9464: too many colons in address"},
      {"127.0.0.1:", "", 0, "invalid port number \"\""},
      {"127.0.0.1: 9464", "", 0, "invalid port number \" 9464\""},
      {"127.0.0.1:9464x", "", 0, "invalid port number \"9464x\""},
      {"127.0.0.1:-1", "", 0, "invalid port number \"-1\""},
      {"127.0.0.1:65536", "", 0, "invalid port: 65536 (must be 0-65535)"},
      {"127.0.0.1:99999999999999999999999", "", 0,
       "invalid port: 99999999999999999999999 (must be 0-65535)"},
  };
  for (const Case& c : cases) {
    Result<ListenAddr> r = ParseListenAddr(c.addr);
    // Failing rows end here, as their host and port are only fillers. An address that parsed by
    // mistake gives "" and so differs from the wanted message.
    if (!c.want.empty()) {
      EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << c.addr;
      continue;
    }
    // Stops the test on failure, because the lines below read a value that a failed result does
    // not have.
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host) << c.addr;
    EXPECT_EQ(r->port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace dm
