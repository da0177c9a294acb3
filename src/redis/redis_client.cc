#include "redis/redis_client.h"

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
#include "common/sigpipe_block.h"

namespace dm {

using redis_internal::ConnPtr;

namespace {

constexpr std::string_view kClosed = "redis: client is closed";

redis_internal::DialTimeouts TimeoutsOf(const RedisOptions& o) {
  return {o.dial_timeout, o.read_timeout, o.write_timeout};
}

const RedisReply* NotMasterReply(const RedisReply& r) {
  return redis_internal::IsNotMasterReply(r) ? &r : nullptr;
}
const RedisReply* NotMasterReply(const std::vector<RedisReply>& replies) {
  for (const RedisReply& r : replies) {
    if (NotMasterReply(r) != nullptr) return &r;
  }
  return nullptr;
}

using redis_internal::Lease;

}  // namespace

class RedisClient::Pool {
 public:
  explicit Pool(const RedisOptions& o)
      : o_(o), sentinel_mode_(o.sentinel.enabled()), known_(!sentinel_mode_) {
    if (!sentinel_mode_) addr_ = o_.addr;
  }
  ~Pool() { Shutdown(); }

  // A connection for one call: an idle one, or a new one while the pool has
  // room, else waits up to pool_timeout for one to come back.
  Result<Lease> Acquire(const Context& ctx) {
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
      Lease l{std::move(idle_.back()), gen_, addr_};
      idle_.pop_back();
      MaybeFillLocked();
      return l;
    }
    ++total_;
    lock.unlock();
    Result<Lease> c = Dial();
    if (!c.ok()) {
      lock.lock();
      --total_;
      cv_.notify_all();
    }
    return c;
  }

  // Hands a connection back; a broken one, or one to an earlier master, is
  // closed and its place freed.
  void Release(Lease l, bool broken) {
    Lease drop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (broken || closed_ || l.gen != gen_) {
        drop = std::move(l);
        --total_;
        if (!closed_) MaybeFillLocked();
      } else {
        idle_.push_back(std::move(l.conn));
      }
    }
    cv_.notify_all();
  }

  // A connection of generation `gen` failed, or its node is no longer the
  // master: the node's idle connections are closed (after a restart of the
  // server every one of them is dead, and a retry must not meet them),
  // leased ones when they come back. With sentinels the next connection
  // asks them again.
  void Invalidate(uint64_t gen) {
    std::vector<ConnPtr> drop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (gen != gen_) return;
      ++gen_;
      if (sentinel_mode_) {
        known_ = false;
        addr_.clear();
      }
      DropIdleLocked(drop);
    }
    cv_.notify_all();
  }

  // A sentinel announced `addr` as the new master.
  void SwitchTo(const std::string& addr) {
    std::vector<ConnPtr> drop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || (known_ && addr_ == addr)) return;
      ++gen_;
      known_ = true;
      addr_ = addr;
      DropIdleLocked(drop);
    }
    cv_.notify_all();
  }

  std::string current_addr() {
    std::lock_guard<std::mutex> lock(mu_);
    return addr_;
  }

  // Starts keeping min_idle connections ready, and with sentinels the
  // watch for "+switch-master".
  void StartFiller() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || filler_.joinable()) return;
    fill_wanted_ = true;
    filler_ = std::thread([this] { RunFiller(); });
    if (sentinel_mode_) {
      watcher_ = std::make_unique<SentinelWatcher>(
          o_.sentinel, TimeoutsOf(o_), [this](const std::string& addr) { SwitchTo(addr); });
    }
  }

  // True the first time.
  bool Shutdown() {
    std::vector<ConnPtr> drop;
    std::thread filler;
    std::unique_ptr<SentinelWatcher> watcher;
    bool first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = !closed_;
      closed_ = true;
      DropIdleLocked(drop);
      filler.swap(filler_);
      watcher.swap(watcher_);
    }
    cv_.notify_all();
    fill_cv_.notify_all();
    if (filler.joinable()) filler.join();
    watcher.reset();
    return first;
  }

  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  // A new connection to the current node; with sentinels, to the master
  // they name (asked when it is not known).
  Result<Lease> Dial() {
    if (!sentinel_mode_) {
      uint64_t gen;
      {
        std::lock_guard<std::mutex> lock(mu_);
        gen = gen_;
      }
      Result<ConnPtr> c = DialNode(o_.addr);
      if (!c.ok()) return c.error();
      return Lease{std::move(*c), gen, o_.addr};
    }
    for (int round = 0; round < 2; ++round) {
      std::unique_lock<std::mutex> lock(mu_);
      uint64_t gen = gen_;
      std::string addr = addr_;
      bool known = known_;
      lock.unlock();
      if (known) {
        Result<ConnPtr> c = DialNode(addr);
        if (!c.ok()) {
          Invalidate(gen);
          return c.error();
        }
        return Lease{std::move(*c), gen, addr};
      }
      // One caller at a time asks the sentinels; the others then use what
      // it found.
      std::lock_guard<std::mutex> asking(discover_mu_);
      lock.lock();
      if (known_ || gen_ != gen) continue;
      lock.unlock();
      ConnPtr conn;
      Result<std::string> found = DiscoverMaster(o_.sentinel, TimeoutsOf(o_),
                                                 std::chrono::steady_clock::now() + o_.dial_timeout,
                                                 [&](const std::string& candidate) -> Status {
                                                   Result<ConnPtr> c = DialNode(candidate);
                                                   if (!c.ok()) return c.error();
                                                   conn = std::move(*c);
                                                   return OkStatus();
                                                 });
      if (!found.ok()) return found.error();
      lock.lock();
      if (gen_ == gen && !known_) {
        known_ = true;
        addr_ = *found;
      }
      if (known_ && addr_ == *found) return Lease{std::move(conn), gen_, addr_};
    }
    return Error("redis sentinel: the master moved while it was being looked for", ErrorKind::kIO);
  }

  // Dials `addr`, authenticates and selects the database; with sentinels
  // also checks that the node is a master.
  Result<ConnPtr> DialNode(const std::string& addr) {
    Result<ConnPtr> c = redis_internal::DialNode(addr, TimeoutsOf(o_));
    if (!c.ok()) return c.error();
    if (!o_.password.empty()) {
      RedisArgs auth = {"AUTH"};
      if (!o_.username.empty()) auth.push_back(o_.username);
      auth.push_back(o_.password);
      if (Status st = redis_internal::Handshake(addr, c->get(), auth); !st.ok()) {
        return st.error();
      }
    }
    if (o_.db != 0) {
      if (Status st = redis_internal::Handshake(addr, c->get(), {"SELECT", std::to_string(o_.db)});
          !st.ok()) {
        return st.error();
      }
    }
    if (sentinel_mode_) {
      Result<RedisReply> role = redis_internal::Exchange(addr, c->get(), {"ROLE"});
      if (!role.ok()) return role.error();
      if (role->is_error()) return Error(role->str);
      std::string name = role->kind == RedisReply::Kind::kArray && !role->elements.empty()
                             ? role->elements[0].str
                             : "unknown";
      if (name != "master") {
        return Error(Sprintf("redis %s: role is %s, not master", addr, name), ErrorKind::kIO);
      }
    }
    return c;
  }

  void DropIdleLocked(std::vector<ConnPtr>& drop) {
    total_ -= static_cast<int>(idle_.size());
    for (ConnPtr& c : idle_) drop.push_back(std::move(c));
    idle_.clear();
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
        Result<Lease> c = Dial();
        lock.lock();
        if (!c.ok() || closed_) {
          --total_;
          break;
        }
        if (c->gen != gen_) {  // made for an earlier master
          --total_;
          continue;
        }
        idle_.push_back(std::move(c->conn));
        cv_.notify_all();
      }
    }
  }

  const RedisOptions o_;
  const bool sentinel_mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable fill_cv_;
  std::vector<ConnPtr> idle_;  // all to addr_, made in generation gen_
  int total_ = 0;
  bool closed_ = false;
  bool fill_wanted_ = false;
  std::thread filler_;
  // The node connections go to. Without sentinels it is the configured
  // address for good; with them it is unknown (empty) until they are
  // asked, and each change of node raises the generation.
  std::string addr_;
  bool known_;
  uint64_t gen_ = 0;
  std::mutex discover_mu_;
  std::unique_ptr<SentinelWatcher> watcher_;
};

namespace {

// The start of one attempt under the client's retry rule: the backoff
// before a retry, then a pooled connection. An error ends the attempts
// (the context ended, or a failure no retry mends); an empty result
// means the dial failed on the network, kept in `last`, and the next
// attempt may try again.
Result<std::optional<Lease>> StartAttempt(RedisClient::Pool& pool, const Context& ctx,
                                          int attempt, std::optional<Error>& last) {
  if (ctx.Done()) return *ctx.Err();
  if (attempt > 0) {
    auto backoff = std::chrono::milliseconds(std::min(512, 8 << (attempt - 1)));
    if (ctx.WaitFor(backoff)) return *ctx.Err();
  }
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease.ok()) {
    if (!redis_internal::IsNetwork(lease.error()) ||
        lease.error().message() == "redis: connection pool timeout") {
      return lease.error();
    }
    last = lease.error();
    return std::optional<Lease>();
  }
  return std::optional<Lease>(std::move(*lease));
}

// Runs `fn(conn, addr)` on a pooled connection with the client's retry
// rule: a network failure (on dial or on the call) closes that connection
// and tries again on a fresh one, up to max_retries more times. With
// sentinels, such a failure or a reply saying the node is no longer the
// master also drops the pool's connections to that node, so the next
// attempt asks the sentinels. Ending `ctx` aborts a call in flight by
// shutting its socket down.
template <typename T, typename Fn>
Result<T> Run(RedisClient::Pool& pool, const RedisOptions& o, const Context& ctx, Fn&& fn) {
  std::optional<Error> last;
  for (int attempt = 0; attempt <= o.max_retries; ++attempt) {
    Result<std::optional<Lease>> started = StartAttempt(pool, ctx, attempt, last);
    if (!started.ok()) return started.error();
    if (!started->has_value()) continue;
    Lease* lease = &**started;
    redisContext* c = lease->conn.get();
    std::atomic<bool> aborted{false};
    Result<T> out = [&]() -> Result<T> {
      ContextCallback abort = ctx.OnDone([&aborted, fd = redis_internal::Fd(c)] {
        aborted = true;
        ::shutdown(fd, SHUT_RDWR);
      });
      return fn(c, lease->addr);
    }();
    const uint64_t gen = lease->gen;
    const std::string addr = lease->addr;
    if (aborted) {
      pool.Release(std::move(*lease), true);
      return *ctx.Err();
    }
    bool broken = redis_internal::Broken(c);
    const RedisReply* moved =
        !broken && out.ok() && o.sentinel.enabled() ? NotMasterReply(*out) : nullptr;
    if (moved != nullptr) last = Error(moved->str);
    pool.Release(std::move(*lease), broken || moved != nullptr);
    if (!broken && moved == nullptr) return out;
    pool.Invalidate(gen);
    if (broken) {
      last = out.ok() ? Error(Sprintf("redis %s: connection failed", addr), ErrorKind::kIO)
                      : out.error();
    }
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
  Result<RedisReply> r =
      Run<RedisReply>(*pool_, options_, ctx, [&](redisContext* c, const std::string& addr) {
        return redis_internal::Exchange(addr, c, args);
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
  Result<std::vector<RedisReply>> r = Run<std::vector<RedisReply>>(
      *pool_, options_, ctx, [&](redisContext* c, const std::string& addr) {
        // The first reply's read writes every command out.
        SigpipeBlock no_sigpipe;
        for (const RedisArgs& cmd : commands) redis_internal::Append(c, cmd);
        std::vector<RedisReply> replies;
        replies.reserve(commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
          Result<RedisReply> one = redis_internal::ReadReply(addr, c);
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

Result<Lease> RedisClient::HoldConnection(const Context& ctx) {
  if (pool_->closed()) return Error(std::string(kClosed));
  std::optional<Error> last;
  for (int attempt = 0; attempt <= options_.max_retries; ++attempt) {
    Result<std::optional<Lease>> started = StartAttempt(*pool_, ctx, attempt, last);
    if (!started.ok()) return started.error();
    if (!started->has_value()) continue;
    Lease* lease = &**started;
    Result<RedisReply> pong = redis_internal::Exchange(lease->addr, lease->conn.get(), {"PING"});
    const bool broken = redis_internal::Broken(lease->conn.get());
    const bool moved = pong.ok() && options_.sentinel.enabled() &&
                       redis_internal::IsNotMasterReply(*pong);
    if (!broken && !moved && pong.ok()) {
      if (pong->is_error()) {
        Error e = ReplyError(*pong);
        pool_->Release(std::move(*lease), false);
        return e;
      }
      return std::move(*lease);
    }
    last = pong.ok() ? Error(pong->is_error() ? pong->str : "redis: connection failed")
                     : pong.error();
    ReturnConnection(std::move(*lease), true, moved);
  }
  return *last;
}

void RedisClient::ReturnConnection(Lease lease, bool broken, bool not_master) {
  const uint64_t gen = lease.gen;
  pool_->Release(std::move(lease), broken || not_master);
  if (broken || not_master) pool_->Invalidate(gen);
}

std::string RedisClient::current_addr() const { return pool_->current_addr(); }

RedisOptions RedisSentinelOptionsFor(SentinelOptions sentinel, std::string_view password,
                                     int64_t db) {
  RedisOptions o;
  o.addr.clear();
  o.sentinel = std::move(sentinel);
  o.password = std::string(password);
  o.db = db;
  return o;
}

Status RedisClient::Close() {
  if (!pool_->Shutdown()) return Error(std::string(kClosed));
  return OkStatus();
}

}  // namespace dm
