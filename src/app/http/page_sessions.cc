/*
 * Keeps the signed-in sessions in a map keyed by token, and makes, compares and formats the tokens
 * that cookies carry. No timer runs: an ended session stays in the map until Open sweeps it or
 * Find meets it. Find returns a copy, so the caller can go on using it without the lock, even
 * after another thread closes the session.
 */
#include "app/http/page_sessions.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace dm {

// A capacity of 0 becomes 1, or the loop in Open would try to evict from an empty map.
PageSessions::PageSessions(const Clock* clock, Duration lifetime, size_t capacity)
    : clock_(clock), lifetime_(lifetime), capacity_(capacity < 1 ? 1 : capacity) {}

std::string PageSessions::Open(const User& user) {
  std::string token = RandomToken();
  const Time now = clock_->Now();
  std::lock_guard<std::mutex> lock(mu_);
  // Ended sessions go first, so that they do not cost a live one its place.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.ends <= now ? sessions_.erase(it) : std::next(it);
  }
  while (sessions_.size() >= capacity_) {
    auto soonest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.ends < soonest->second.ends) soonest = it;
    }
    sessions_.erase(soonest);
  }
  sessions_[token] = PageSession{user, RandomToken(), now + lifetime_};
  return token;
}

std::optional<PageSession> PageSessions::Find(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  // The end itself is already too late: a session opened at 09:00 for 8 hours is gone at 17:00
  // sharp.
  if (it->second.ends <= clock_->Now()) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void PageSessions::Close(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end()) sessions_.erase(it);
}

std::string RandomToken() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    // May return fewer bytes than asked for, so the loop goes on from `got`. The 32 bytes become
    // 64 digits.
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the kernel's randomness no token can be trusted.
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Gathers the differing bits without leaving early, so the time taken does not show where the
    // first mismatch is.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string CookieHeader(std::string_view name, std::string_view value, int64_t max_age_seconds) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", name, value,
                     max_age_seconds);
}

}  // namespace dm
