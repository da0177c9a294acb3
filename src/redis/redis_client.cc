#include "redis/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/printf.h"

namespace dm {

namespace {

constexpr std::string_view kClosed = "redis: client is closed";

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ConnPtr = std::unique_ptr<redisContext, ContextDeleter>;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The error of a context that failed on the network. `saved_errno` is errno
// right after the failing call (hiredis keeps only the text).
Error NetworkError(const std::string& addr, const redisContext* c, int saved_errno) {
  if (c->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK ||
                                 std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0)) {
    return Error(Sprintf("redis %s: i/o timeout", addr), ErrorKind::kTimeout);
  }
  if (c->err == REDIS_ERR_EOF) {
    return Error(Sprintf("redis %s: connection closed by server", addr), ErrorKind::kIO);
  }
  return Error(Sprintf("redis %s: %s", addr, LowerFirst(c->errstr)), ErrorKind::kIO);
}

bool IsNetwork(const Error& e) {
  return e.kind() == ErrorKind::kIO || e.kind() == ErrorKind::kTimeout;
}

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

void Append(redisContext* c, const RedisArgs& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
}

// Reads one reply. Fails only on a network (or protocol) error.
Result<RedisReply> ReadReply(const std::string& addr, redisContext* c) {
  void* raw = nullptr;
  errno = 0;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
    int saved = errno;
    if (c->err == 0) return Error(Sprintf("redis %s: no reply", addr), ErrorKind::kIO);
    return NetworkError(addr, c, saved);
  }
  RedisReply reply = Convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

// Splits host:port as the dialler needs it; brackets around an IPv6
// literal are dropped.
Result<std::pair<std::string, int>> SplitAddr(const std::string& addr) {
  auto bad = [&](std::string_view why) {
    return Error(Sprintf("dial tcp: address %s: %s", addr, why), ErrorKind::kIO);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("unknown port");
  }
  if (host.empty()) host = "localhost";
  return std::make_pair(host, p);
}

}  // namespace

class RedisClient::Pool {
 public:
  explicit Pool(const RedisOptions& o) : o_(o) {}
  ~Pool() { Shutdown(); }

  // A connection for one call: an idle one, or a new one while the pool has
  // room, else waits up to pool_timeout for one to come back.
  Result<ConnPtr> Acquire(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + o_.pool_timeout;
    while (!closed_ && idle_.empty() && total_ >= o_.pool_size) {
      if (ctx.Done()) return *ctx.Err();
      auto slice =
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      if (cv_.wait_until(lock, slice) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return Error("redis: connection pool timeout", ErrorKind::kTimeout);
      }
    }
    if (closed_) return Error(std::string(kClosed));
    if (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      MaybeFillLocked();
      return c;
    }
    ++total_;
    lock.unlock();
    Result<ConnPtr> c = Dial();
    if (!c.ok()) {
      lock.lock();
      --total_;
      cv_.notify_all();
    }
    return c;
  }

  // Hands a connection back; a broken one is closed and its place freed.
  void Release(ConnPtr c, bool broken) {
    ConnPtr drop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (broken || closed_) {
        drop = std::move(c);
        --total_;
        if (!closed_) MaybeFillLocked();
      } else {
        idle_.push_back(std::move(c));
      }
    }
    cv_.notify_all();
  }

  // Starts keeping min_idle connections ready.
  void StartFiller() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || filler_.joinable()) return;
    fill_wanted_ = true;
    filler_ = std::thread([this] { RunFiller(); });
  }

  // True the first time.
  bool Shutdown() {
    std::vector<ConnPtr> drop;
    std::thread filler;
    bool first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = !closed_;
      closed_ = true;
      total_ -= static_cast<int>(idle_.size());
      drop.swap(idle_);
      filler.swap(filler_);
    }
    cv_.notify_all();
    fill_cv_.notify_all();
    if (filler.joinable()) filler.join();
    return first;
  }

  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  Result<ConnPtr> Dial() {
    Result<std::pair<std::string, int>> hp = SplitAddr(o_.addr);
    if (!hp.ok()) return hp.error();
    timeval tv = ToTimeval(o_.dial_timeout);
    errno = 0;
    ConnPtr c(redisConnectWithTimeout(hp->first.c_str(), hp->second, tv));
    if (c == nullptr) return Error(Sprintf("dial tcp %s: out of memory", o_.addr), ErrorKind::kIO);
    if (c->err != 0) {
      int saved = errno;
      std::string why = LowerFirst(c->errstr);
      if (saved == EINPROGRESS || saved == ETIMEDOUT ||
          why.find("timed out") != std::string::npos) {
        return Error(Sprintf("dial tcp %s: i/o timeout", o_.addr), ErrorKind::kTimeout);
      }
      return Error(Sprintf("dial tcp %s: %s", o_.addr, why), ErrorKind::kIO);
    }
    timeval rtv = ToTimeval(o_.read_timeout);
    timeval wtv = ToTimeval(o_.write_timeout);
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv)) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv)) != 0) {
      return Error(
          Sprintf("redis %s: cannot set socket timeouts: %s", o_.addr, std::strerror(errno)),
          ErrorKind::kIO);
    }
    redisEnableKeepAlive(c.get());
    if (!o_.password.empty()) {
      RedisArgs auth = {"AUTH"};
      if (!o_.username.empty()) auth.push_back(o_.username);
      auth.push_back(o_.password);
      if (Status st = Handshake(c.get(), auth); !st.ok()) return st.error();
    }
    if (o_.db != 0) {
      if (Status st = Handshake(c.get(), {"SELECT", std::to_string(o_.db)}); !st.ok()) {
        return st.error();
      }
    }
    return c;
  }

 private:
  Status Handshake(redisContext* c, const RedisArgs& args) {
    Append(c, args);
    Result<RedisReply> r = ReadReply(o_.addr, c);
    if (!r.ok()) return r.error();
    if (r->is_error()) return Error(r->str);
    return OkStatus();
  }

  void MaybeFillLocked() {
    if (static_cast<int>(idle_.size()) < o_.min_idle && total_ < o_.pool_size &&
        filler_.joinable()) {
      fill_wanted_ = true;
      fill_cv_.notify_all();
    }
  }

  void RunFiller() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_) {
      fill_cv_.wait(lock, [&] { return closed_ || fill_wanted_; });
      fill_wanted_ = false;
      while (!closed_ && static_cast<int>(idle_.size()) < o_.min_idle && total_ < o_.pool_size) {
        ++total_;
        lock.unlock();
        Result<ConnPtr> c = Dial();
        lock.lock();
        if (!c.ok() || closed_) {
          --total_;
          break;
        }
        idle_.push_back(std::move(*c));
        cv_.notify_all();
      }
    }
  }

  const RedisOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable fill_cv_;
  std::vector<ConnPtr> idle_;
  int total_ = 0;
  bool closed_ = false;
  bool fill_wanted_ = false;
  std::thread filler_;
};

namespace {

// Runs `fn(conn)` on a pooled connection with the client's retry rule: a
// network failure (on dial or on the call) closes that connection and tries
// again on a fresh one, up to max_retries more times. Ending `ctx` aborts a
// call in flight by shutting its socket down.
template <typename T, typename Fn>
Result<T> Run(RedisClient::Pool& pool, const RedisOptions& o, const Context& ctx, Fn&& fn) {
  std::optional<Error> last;
  for (int attempt = 0; attempt <= o.max_retries; ++attempt) {
    if (ctx.Done()) return *ctx.Err();
    if (attempt > 0) {
      auto backoff = std::chrono::milliseconds(std::min(512, 8 << (attempt - 1)));
      if (ctx.WaitFor(backoff)) return *ctx.Err();
    }
    Result<ConnPtr> conn = pool.Acquire(ctx);
    if (!conn.ok()) {
      if (!IsNetwork(conn.error()) || conn.error().message() == "redis: connection pool timeout") {
        return conn.error();
      }
      last = conn.error();
      continue;
    }
    redisContext* c = conn->get();
    std::atomic<bool> aborted{false};
    Result<T> out = [&]() -> Result<T> {
      ContextCallback abort = ctx.OnDone([&aborted, fd = c->fd] {
        aborted = true;
        ::shutdown(fd, SHUT_RDWR);
      });
      return fn(c);
    }();
    if (aborted) {
      pool.Release(std::move(*conn), true);
      return *ctx.Err();
    }
    bool broken = c->err != 0;
    pool.Release(std::move(*conn), broken);
    if (!broken) return out;
    last = out.ok() ? Error(Sprintf("redis %s: connection failed", o.addr), ErrorKind::kIO)
                    : out.error();
  }
  return *last;
}

Error ReplyError(const RedisReply& r) { return Error(r.str); }

}  // namespace

RedisClient::RedisClient(const RedisOptions& options)
    : options_(options), pool_(std::make_unique<Pool>(options)) {}

RedisClient::~RedisClient() = default;

std::shared_ptr<RedisClient> RedisClient::New(const RedisOptions& options) {
  return std::shared_ptr<RedisClient>(new RedisClient(options));
}

Result<std::shared_ptr<RedisClient>> RedisClient::Connect(const RedisOptions& options) {
  std::shared_ptr<RedisClient> client = New(options);
  if (Status st = client->Ping(Context::Background()); !st.ok()) {
    (void)client->Close();
    return st.error();
  }
  client->pool_->StartFiller();
  return client;
}

Result<RedisReply> RedisClient::Do(const Context& ctx, const RedisArgs& args) {
  if (pool_->closed()) return Error(std::string(kClosed));
  Result<RedisReply> r = Run<RedisReply>(*pool_, options_, ctx, [&](redisContext* c) {
    Append(c, args);
    return ReadReply(options_.addr, c);
  });
  if (!r.ok()) return r;
  if (r->is_error()) return ReplyError(*r);
  return r;
}

Status RedisClient::Ping(const Context& ctx) {
  Result<RedisReply> r = Do(ctx, {"PING"});
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<std::string> RedisClient::Get(const Context& ctx, std::string_view key) {
  Result<RedisReply> r = Do(ctx, {"GET", std::string(key)});
  if (!r.ok()) return r.error();
  if (r->is_nil()) return Error("redis: nil", ErrorKind::kRedisNil);
  if (r->kind != RedisReply::Kind::kString) return Error("redis: unexpected reply to GET");
  return std::move(r->str);
}

Result<std::vector<std::optional<std::string>>> RedisClient::MGet(
    const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  if (keys.empty()) return out;
  RedisArgs args;
  args.reserve(keys.size() + 1);
  args.push_back("MGET");
  args.insert(args.end(), keys.begin(), keys.end());
  Result<RedisReply> r = Do(ctx, args);
  if (!r.ok()) return r.error();
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() != keys.size()) {
    return Error("redis: unexpected reply to MGET");
  }
  out.reserve(keys.size());
  for (RedisReply& e : r->elements) {
    if (e.kind == RedisReply::Kind::kString) {
      out.emplace_back(std::move(e.str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Status RedisClient::Set(const Context& ctx, std::string_view key, std::string_view value,
                        int64_t expiry_seconds) {
  RedisArgs args = {"SET", std::string(key), std::string(value)};
  if (expiry_seconds > 0) {
    args.push_back("EX");
    args.push_back(std::to_string(expiry_seconds));
  }
  Result<RedisReply> r = Do(ctx, args);
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<int64_t> RedisClient::Del(const Context& ctx, std::string_view key) {
  Result<RedisReply> r = Do(ctx, {"DEL", std::string(key)});
  if (!r.ok()) return r.error();
  return r->integer;
}

Result<int64_t> RedisClient::HSet(const Context& ctx, std::string_view key,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  RedisArgs args;
  args.reserve(2 + 2 * fields.size());
  args.push_back("HSET");
  args.emplace_back(key);
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  Result<RedisReply> r = Do(ctx, args);
  if (!r.ok()) return r.error();
  return r->integer;
}

Result<ScanPage> RedisClient::Scan(const Context& ctx, uint64_t cursor, std::string_view match,
                                   int64_t count) {
  Result<RedisReply> r = Do(ctx, {"SCAN", std::to_string(cursor), "MATCH", std::string(match),
                                  "COUNT", std::to_string(count)});
  if (!r.ok()) return r.error();
  return ParseScanReply(*r);
}

Result<ScanPage> ParseScanReply(const RedisReply& r) {
  if (r.is_error()) return Error(r.str);
  if (r.kind != RedisReply::Kind::kArray || r.elements.size() != 2 ||
      r.elements[0].kind != RedisReply::Kind::kString ||
      r.elements[1].kind != RedisReply::Kind::kArray) {
    return Error("redis: unexpected reply to SCAN");
  }
  ScanPage page;
  const std::string& c = r.elements[0].str;
  auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), page.cursor);
  if (ec != std::errc() || end != c.data() + c.size()) {
    return Error("redis: unexpected SCAN cursor " + Quote(c));
  }
  page.keys.reserve(r.elements[1].elements.size());
  for (const RedisReply& k : r.elements[1].elements) page.keys.push_back(k.str);
  return page;
}

PipelineResult RedisClient::Pipeline(const Context& ctx, const std::vector<RedisArgs>& commands) {
  PipelineResult out;
  if (commands.empty()) return out;
  if (pool_->closed()) {
    out.status = Error(std::string(kClosed));
    return out;
  }
  Result<std::vector<RedisReply>> r =
      Run<std::vector<RedisReply>>(*pool_, options_, ctx, [&](redisContext* c) {
        for (const RedisArgs& cmd : commands) Append(c, cmd);
        std::vector<RedisReply> replies;
        replies.reserve(commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
          Result<RedisReply> one = ReadReply(options_.addr, c);
          if (!one.ok()) return Result<std::vector<RedisReply>>(one.error());
          replies.push_back(std::move(*one));
        }
        return Result<std::vector<RedisReply>>(std::move(replies));
      });
  if (!r.ok()) {
    out.status = r.error();
    return out;
  }
  out.replies = std::move(*r);
  for (const RedisReply& reply : out.replies) {
    if (reply.is_error()) {
      out.status = ReplyError(reply);
      break;
    }
  }
  return out;
}

Status RedisClient::Close() {
  if (!pool_->Shutdown()) return Error(std::string(kClosed));
  return OkStatus();
}

}  // namespace dm
