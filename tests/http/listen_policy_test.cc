// Which listen addresses count as loopback, and the start-up refusal of
// the others while authentication is off.
#include "app/http/listen_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

TEST(ListenPolicyTest, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"localhost", true},
      {"", false},
      {"0.0.0.0", false},
      {"::", false},
      {"10.1.2.3", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(ListenPolicyTest, RefusesOtherAddressesWithoutAuthentication) {
  EXPECT_TRUE(CheckListenPolicy("127.0.0.1:9464", {"127.0.0.1", 9464}, false).ok());
  EXPECT_TRUE(CheckListenPolicy("0.0.0.0:9464", {"0.0.0.0", 9464}, true).ok());
  // The first argument is the address as text, brackets included, and the refusal repeats it; the
  // pair holds the bare host and port.
  Status s = CheckListenPolicy("[::]:9464", {"::", 9464}, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "refusing to serve HTTP on [::]:9464 without authentication: it is not a loopback "
            "address (listen on 127.0.0.1 or ::1, or set auth.enabled)");
}

}  // namespace
}  // namespace dm
