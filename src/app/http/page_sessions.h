// PageSessions keeps the browser sessions of the daemon's pages. A browser
// cannot send X-API-Key, so the sign-in form exchanges a key for a session:
// an unguessable token (the cookie's value) that maps to the user the key
// named, with an end, and a CSRF token its forms carry. Sessions live in
// the daemon's memory only (a restart signs everyone out) and the key
// itself is never kept. At most `capacity` sessions live at once; opening
// one more ends the one that ends soonest. Safe from any thread (one lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/user.h"
#include "common/context.h"
#include "common/time.h"

namespace dm {

inline constexpr std::string_view kSessionCookie = "dm_session";
// The sign-in form's own token, sent as a cookie and as a form field: the
// two must match, so no other site can sign a browser in.
inline constexpr std::string_view kSignInCookie = "dm_signin";
inline constexpr auto kSessionLifetime = std::chrono::hours(8);
inline constexpr size_t kMaxSessions = 1024;

struct PageSession {
  User user;
  std::string csrf_token;
  Time ends{};
};

class PageSessions {
 public:
  explicit PageSessions(const Clock* clock = &Clock::Real(), Duration lifetime = kSessionLifetime,
                        size_t capacity = kMaxSessions);

  // A new session for `user`; returns its token.
  std::string Open(const User& user);
  // The live session of `token`, or nullopt (unknown or ended).
  std::optional<PageSession> Find(std::string_view token);
  // Ends the session; nothing when there is none.
  void Close(std::string_view token);

  Duration lifetime() const { return lifetime_; }

 private:
  const Clock* clock_;
  const Duration lifetime_;
  const size_t capacity_;
  std::mutex mu_;
  std::map<std::string, PageSession, std::less<>> sessions_;
};

// 32 bytes from the kernel's random source, in hexadecimal.
std::string RandomToken();

// Equality that takes as long for any two texts of the same length.
bool SameToken(std::string_view a, std::string_view b);

// A Set-Cookie value: `name`=`value`; Path=/; Max-Age; HttpOnly;
// SameSite=Strict. Max-Age 0 removes the cookie.
std::string CookieHeader(std::string_view name, std::string_view value, int64_t max_age_seconds);

}  // namespace dm
