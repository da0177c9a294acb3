// Address forms accepted by the client and the float argument format.

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/printf.h"
#include "common/url_password.h"
#include "redis/redis_client.h"

namespace dm {

namespace {

// Returns -1 for anything but a hex digit, which PercentDecode uses as its validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: "%41" decodes to "A", while "%4" and "%zz" are errors that
    // quote at most three characters. A plus sign is left as it is.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Errorf("invalid URL escape %q",
                    std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number: from_chars accepts a leading minus but no plus or space,
  // and would stop quietly at the x in "12x".
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Errorf("invalid integer %q", s);
  }
  return v;
}

// "250ms", "3s", "1m", or whole seconds.
Result<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  // Only digits are taken, so a sign leaves an empty count and fails in ParseInt. "250ms" splits
  // into 250 and "ms".
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  Result<int64_t> n = ParseInt(s.substr(0, digits));
  if (!n.ok()) return Errorf("invalid duration %q", s);
  std::string_view unit = s.substr(digits);
  // Stays 0 for an unknown unit; the check below tests that first, so it does not divide by zero.
  int64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit.empty() || unit == "s") scale = 1000;
  if (unit == "m") scale = 60000;
  // A count whose milliseconds do not fit is as unusable as a bad unit.
  if (scale == 0 || *n > std::numeric_limits<int64_t>::max() / scale) {
    return Errorf("invalid duration %q", s);
  }
  return std::chrono::milliseconds(*n * scale);
}

Status ApplyOption(RedisOptions& o, std::string_view name, std::string_view value) {
  // Works for the int64_t db and the int pool fields alike, each with its own upper limit:
  // 3000000000 passes for db but is refused for pool_size where int has 32 bits.
  auto integer = [&](auto& field) -> Status {
    Result<int64_t> v = ParseInt(value);
    using Field = std::remove_reference_t<decltype(field)>;
    // A number the field cannot hold would wrap into another one.
    if (!v.ok() || *v < 0 || *v > std::numeric_limits<Field>::max()) {
      return Errorf("redis: invalid %s number: %q", name, value);
    }
    field = static_cast<Field>(*v);
    return OkStatus();
  };
  auto duration = [&](std::chrono::milliseconds& field) -> Status {
    Result<std::chrono::milliseconds> v = ParseDuration(value);
    if (!v.ok()) return Errorf("redis: invalid %s duration: %w", name, v.error());
    field = *v;
    return OkStatus();
  };
  if (name == "db") return integer(o.db);
  if (name == "pool_size") return integer(o.pool_size);
  if (name == "min_idle_conns") return integer(o.min_idle);
  if (name == "max_retries") return integer(o.max_retries);
  if (name == "dial_timeout") return duration(o.dial_timeout);
  if (name == "read_timeout") return duration(o.read_timeout);
  if (name == "write_timeout") return duration(o.write_timeout);
  if (name == "pool_timeout") return duration(o.pool_timeout);
  return Errorf("redis: unexpected option: %s", name);
}

}  // namespace

Result<RedisOptions> ParseRedisURL(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return Errorf("redis: invalid URL scheme: %q", url);
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  // The query is cut off first, then the fragment, then the path, so what remains is the user part
  // and host. A '?', '#' or '/' inside a password therefore has to be percent-encoded.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }

  RedisOptions o;
  std::string_view hostport = rest;
  // The last '@' ends the user part, so a password may contain one: "u:a@b@h" gives the host "h"
  // and the password "a@b".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    hostport = rest.substr(at + 1);
    std::string_view user = userinfo;
    std::string_view pass;
    bool has_pass = false;
    // The first colon ends the user name; further colons belong to the password.
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
      has_pass = true;
    }
    // Decoded only after splitting, so an encoded ':' or '@' is not taken for a separator.
    Result<std::string> u = PercentDecode(user);
    if (!u.ok()) return u.error();
    Result<std::string> p = PercentDecode(pass);
    if (!p.ok()) return p.error();
    o.username = *u;
    if (has_pass) o.password = *p;
  }

  std::string host;
  std::string port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Errorf("missing ']' in host %q", hostport);
    // The brackets stay on, because SplitAddr expects them when the address is dialled:
    // "[::1]:7000" becomes host "[::1]" and port "7000".
    host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("invalid port %q after host", after);
      port = std::string(after.substr(1));
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
    // Two colons without brackets would leave it unclear where the host ends.
    if (host.find(':') != std::string::npos) return Errorf("invalid host %q", hostport);
  } else {
    host = std::string(hostport);
  }
  // Refuses signs, which ParseInt would partly accept. An empty port passes the loop and gets the
  // default below, so "host:" means port 6379.
  for (char c : port) {
    if (c < '0' || c > '9') return Errorf("invalid port %q after host", ":" + port);
  }
  if (host.empty()) host = "localhost";
  if (port.empty()) port = "6379";
  if (Result<int64_t> p = ParseInt(port); !p.ok() || *p < 1 || *p > 65535) {
    return Errorf("invalid port %q after host", ":" + port);
  }
  o.addr = host + ":" + port;

  // A path of "/" alone keeps database 0; "/3" selects 3, and a second slash is an error.
  if (!path.empty() && path != "/") {
    std::string_view db = path.substr(1);
    if (db.find('/') != std::string_view::npos) return Errorf("redis: invalid URL path: %s", path);
    Result<int64_t> n = ParseInt(db);
    if (!n.ok() || *n < 0) return Errorf("redis: invalid database number: %q", db);
    o.db = *n;
  }

  // Options are applied left to right after the path, so a later one wins: "/3?db=5" ends with
  // database 5.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the gap left by a doubled or trailing '&'.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without '=' the whole pair is the name and the value is empty, which the integer and
    // duration options refuse.
    Result<std::string> name = PercentDecode(pair.substr(0, eq));
    if (!name.ok()) return name.error();
    Result<std::string> value =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) return value.error();
    if (Status st = ApplyOption(o, *name, *value); !st.ok()) return st.error();
  }
  return o;
}

bool IsRedisURL(std::string_view addr) {
  return addr.size() > 8 && addr.substr(0, 8) == "redis://";
}

Result<RedisOptions> RedisOptionsFor(std::string_view addr, std::string_view password, int64_t db) {
  if (IsRedisURL(addr)) {
    Result<RedisOptions> o = ParseRedisURL(addr);
    if (!o.ok()) return HideURLPassword(Errorf("invalid redis url: %w", o.error()), addr);
    return o;
  }
  RedisOptions o;
  o.addr = std::string(addr);
  o.password = std::string(password);
  o.db = db;
  return o;
}

std::string FormatRedisFloat(double v) {
  // to_chars would spell these differently, so NaN and the infinities get fixed spellings.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Room for the longest fixed form: the largest doubles have 309 digits before the point, and the
  // smallest need somewhat over 320 characters.
  char buf[400];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double, and the fixed format rules out an exponent: 1e21 is written as 1 followed by 21 zeros.
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, p);
}

}  // namespace dm
