/*
 * Wraps hiredis calls on one blocking connection so that callers see Result and RedisReply values.
 * DialNode splits the address, connects within the dial timeout and sets the read and write
 * timeouts on the socket. After that a command is queued by Append and written by Flush or by the
 * next ReadReply, which copies the answer out through Convert. Exchange joins queueing and reading
 * for a single command, and Handshake builds on it. hiredis leaves err set on a failed context,
 * which is what Broken reports.
 */
#include "redis/redis_connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/printf.h"
#include "common/sigpipe_block.h"

namespace dm::redis_internal {

namespace {

// Splits into whole seconds and the rest in microseconds: 3250 ms gives tv_sec 3 and tv_usec
// 250000.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string LowerFirst(std::string s) {
  // The cast matters because std::tolower is undefined for a negative char, which a non-ASCII byte
  // can be.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The error of a context that failed on the network. `saved_errno` is errno
// right after the failing call (hiredis keeps only the text).
Error NetworkError(const std::string& addr, const redisContext* c, int saved_errno) {
  // A socket that exceeds its timeout fails with EAGAIN. The text is compared too, so the timeout
  // is still recognised when errno no longer holds that value.
  if (c->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK ||
                                 std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0)) {
    return Error(Sprintf("redis %s: i/o timeout", addr), ErrorKind::kTimeout);
  }
  if (c->err == REDIS_ERR_EOF) {
    return Error(Sprintf("redis %s: connection closed by server", addr), ErrorKind::kIO);
  }
  return Error(Sprintf("redis %s: %s", addr, LowerFirst(c->errstr)), ErrorKind::kIO);
}

// Makes a deep copy, recursing into arrays, so the result stays valid after the hiredis reply is
// freed. Strings are copied by length and may hold zero bytes. A nil, like a type not listed here,
// becomes kNil.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::kNil;
      break;
  }
  return out;
}

// Splits host:port as the dialler needs it; brackets around an IPv6
// literal are dropped.
Result<std::pair<std::string, int>> SplitAddr(const std::string& addr) {
  auto bad = [&](std::string_view why) {
    return Error(Sprintf("dial tcp: address %s: %s", addr, why), ErrorKind::kIO);
  };
  // The last colon separates the port, so "[::1]:6379" gives "[::1]" and "6379". Without brackets
  // "::1:6379" leaves the host "::1", which is refused below.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here as well, so the substr below has both brackets to remove.
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end check refuses trailing text: "63x" parses as 63 but stops before the x.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("unknown port");
  }
  if (host.empty()) host = "localhost";
  return std::make_pair(host, p);
}

}  // namespace

// Defined here because the header only forward-declares redisContext; redisFree also closes the
// socket.
void ContextDeleter::operator()(redisContext* c) const { redisFree(c); }

Result<ConnPtr> DialNode(const std::string& addr, const DialTimeouts& timeouts) {
  Result<std::pair<std::string, int>> hp = SplitAddr(addr);
  if (!hp.ok()) return hp.error();
  timeval tv = ToTimeval(timeouts.dial);
  // Cleared so that the errno examined after a failure is not left over from an earlier call.
  errno = 0;
  ConnPtr c(redisConnectWithTimeout(hp->first.c_str(), hp->second, tv));
  if (c == nullptr) return Error(Sprintf("dial tcp %s: out of memory", addr), ErrorKind::kIO);
  if (c->err != 0) {
    // Saved before anything else runs, since building the message could change errno.
    int saved = errno;
    std::string why = LowerFirst(c->errstr);
    if (saved == EINPROGRESS || saved == ETIMEDOUT || why.find("timed out") != std::string::npos) {
      return Error(Sprintf("dial tcp %s: i/o timeout", addr), ErrorKind::kTimeout);
    }
    return Error(Sprintf("dial tcp %s: %s", addr, why), ErrorKind::kIO);
  }
  timeval rtv = ToTimeval(timeouts.read);
  timeval wtv = ToTimeval(timeouts.write);
  // SO_RCVTIMEO and SO_SNDTIMEO limit each blocking read or write on the socket; a zero timeval
  // means no limit. On failure the ConnPtr closes the connection.
  if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv)) != 0 ||
      setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv)) != 0) {
    return Error(Sprintf("redis %s: cannot set socket timeouts: %s", addr, std::strerror(errno)),
                 ErrorKind::kIO);
  }
  redisEnableKeepAlive(c.get());
  return c;
}

void Append(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // argv and lens point into args, which is enough because hiredis formats the command into its
  // own output buffer before returning. Passing lengths keeps arguments with zero bytes whole.
  redisAppendCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
}

Result<RedisReply> ReadReply(const std::string& addr, redisContext* c) {
  void* raw = nullptr;
  errno = 0;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
    int saved = errno;
    // With err still 0 the context has no error text to report, so this case gets its own message.
    if (c->err == 0) return Error(Sprintf("redis %s: no reply", addr), ErrorKind::kIO);
    return NetworkError(addr, c, saved);
  }
  RedisReply reply = Convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

Status Flush(const std::string& addr, redisContext* c) {
  int done = 0;
  // One write may take only part of the buffer; done becomes 1 once all of it is out.
  while (done == 0) {
    errno = 0;
    if (redisBufferWrite(c, &done) != REDIS_OK) return NetworkError(addr, c, errno);
  }
  return OkStatus();
}

Result<RedisReply> Exchange(const std::string& addr, redisContext* c,
                            const std::vector<std::string>& args) {
  // Has to cover ReadReply too, because Append only fills the buffer and the socket write happens
  // there.
  SigpipeBlock no_sigpipe;
  Append(c, args);
  return ReadReply(addr, c);
}

Status Handshake(const std::string& addr, redisContext* c, const std::vector<std::string>& args) {
  Result<RedisReply> r = Exchange(addr, c, args);
  if (!r.ok()) return r.error();
  if (r->is_error()) return Error(r->str);
  return OkStatus();
}

bool IsNotMasterReply(const RedisReply& r) {
  // The trailing space makes the whole error code match, not just a longer word that begins the
  // same way.
  return r.is_error() && (r.str.rfind("READONLY ", 0) == 0 || r.str.rfind("MASTERDOWN ", 0) == 0);
}

bool IsNetwork(const Error& e) {
  return e.kind() == ErrorKind::kIO || e.kind() == ErrorKind::kTimeout;
}

bool Broken(const redisContext* c) { return c->err != 0; }

int Fd(const redisContext* c) { return c->fd; }

}  // namespace dm::redis_internal
