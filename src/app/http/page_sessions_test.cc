/*
 * Drives PageSessions on a hand-moved clock, with a one-hour life and room for two sessions,
 * through three ways a session stops being found: crowded out, closed and run out. The steps build
 * on each other, since the time checks count from the minute at which a session was opened. A
 * second test checks the shape of random tokens, the whole-string comparison and the exact cookie
 * header.
 */
#include "app/http/page_sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "common/manual_clock.h"

namespace dm {
namespace {

User Named(const std::string& name) {
  User u;
  u.name = name;
  return u;
}

TEST(PageSessions, SessionsEndOnTimeOnSignOutAndWhenCrowdedOut) {
  ManualClock clock(Time::FromUnix(1700000000));
  PageSessions sessions(&clock, std::chrono::hours(1), 2);
  const std::string a = sessions.Open(Named("alice"));
  clock.Advance(std::chrono::minutes(10));
  const std::string b = sessions.Open(Named("bob"));
  ASSERT_NE(a, b);
  std::optional<PageSession> found = sessions.Find(a);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->user.name, "alice");
  EXPECT_EQ(found->csrf_token.size(), 64u);
  EXPECT_NE(found->csrf_token, a);
  EXPECT_FALSE(sessions.Find("").has_value());
  EXPECT_FALSE(sessions.Find(a.substr(1)).has_value());

  // A third session crowds out the one that ends soonest (alice's).
  const std::string c = sessions.Open(Named("carol"));
  EXPECT_FALSE(sessions.Find(a).has_value());
  EXPECT_TRUE(sessions.Find(b).has_value());

  sessions.Close(b);
  EXPECT_FALSE(sessions.Find(b).has_value());

  // Carol's hour runs out.
  clock.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(sessions.Find(c).has_value());
  // Opened at minute 10 for one hour, the session is still found at minute 69 and gone at exactly
  // minute 70, so the end itself is excluded.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(sessions.Find(c).has_value());
}

TEST(PageSessions, TokensAreFreshHexAndCompareWhole) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string t = RandomToken();
    ASSERT_EQ(t.size(), 64u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    ASSERT_TRUE(seen.insert(t).second);
  }
  EXPECT_TRUE(SameToken("abc", "abc"));
  EXPECT_FALSE(SameToken("abc", "abd"));
  EXPECT_FALSE(SameToken("abc", "ab"));
  EXPECT_FALSE(SameToken("", "a"));
  EXPECT_EQ(CookieHeader("dm_session", "t", 28800),
            "dm_session=t; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace dm
