#include "config/validation.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/printf.h"
#include "common/url_password.h"
#include "common/utf8.h"
#include "redis/redis_client.h"

namespace dm {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why), ErrorKind::kParse);
  return Error(Sprintf("address %s: %s", addr, why), ErrorKind::kParse);
}

// Splits at the last colon; "[host]:port" gives the host without brackets.
Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrError(hp, kMissingPort);
  size_t j = 0;
  size_t k = 0;
  HostPort out;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, kMissingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return AddrError(hp, kTooManyColons);
      return AddrError(hp, kMissingPort);
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return AddrError(hp, kTooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) {
    return AddrError(hp, "unexpected '[' in address");
  }
  if (hp.find(']', k) != std::string_view::npos) {
    return AddrError(hp, "unexpected ']' in address");
  }
  out.port = std::string(hp.substr(i + 1));
  return out;
}

// Reads a decimal integer from the start of `text`: white space is
// skipped (a line break is refused), an optional sign is taken, then the
// digits; the rest is ignored. Nothing but white space is "EOF"; a sign
// without a digit after it is "expected integer", as anything else is.
Result<int64_t> ScanLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (text[i] == '\n') return Error("unexpected newline", ErrorKind::kParse);
    size_t len = 0;
    int32_t cp = DecodeUtf8(text, i, len);
    if (!IsSpaceRune(cp)) break;
    i += len;
  }
  if (i == text.size()) return Error("EOF", ErrorKind::kParse);
  size_t start = i;
  if (text[i] == '+' || text[i] == '-') ++i;
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return Error("expected integer", ErrorKind::kParse);
  std::string token(text.substr(start, i - start));
  errno = 0;
  char* endp = nullptr;
  long long v = std::strtoll(token.c_str(), &endp, 10);
  if (errno == ERANGE) {
    return Error(Sprintf("parsing %q: value out of range", token), ErrorKind::kParse);
  }
  return static_cast<int64_t>(v);
}

Status ValidateRedisHostPort(std::string_view addr) {
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok()) return Errorf("invalid redis address format: %w", hp.error());
  if (hp->host.empty()) return Error("redis host cannot be empty");
  Result<int64_t> port = ScanLeadingInt(hp->port);
  if (!port.ok()) return Errorf("invalid port number %q: %w", hp->port, port.error());
  return ValidatePort(*port);
}

}  // namespace

Status ValidatePort(int64_t port) {
  if (port < 1 || port > 65535) return Errorf("invalid port: %d (must be 1-65535)", port);
  return OkStatus();
}

Status ValidateRedisAddr(std::string_view addr) {
  if (IsRedisURL(addr)) {
    // Checked as the client reads it, with the same message.
    if (Result<RedisOptions> o = RedisOptionsFor(addr, "", 0); !o.ok()) return o.error();
    return OkStatus();
  }
  Status st = ValidateRedisHostPort(addr);
  if (!st.ok()) return HideURLPassword(st.error(), addr);
  return st;
}

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  const std::string& text = hp->port;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("invalid port number %q", text);
  }
  // At most six digits matter; more are out of range whatever they are.
  const size_t first = std::min(text.find_first_not_of('0'), text.size());
  const int64_t port = text.size() - first > 6 ? int64_t{1} << 40 : std::stoll(text);
  if (port > 65535) return Errorf("invalid port: %s (must be 0-65535)", text);
  return ListenAddr{hp->host, static_cast<int>(port)};
}

}  // namespace dm
