/*
 * Finds a Sentinel master in two ways that share the options, the address format and the
 * connection helpers. DiscoverMaster is a blocking loop: ask a sentinel, hand its answer to the
 * caller's check, and note a reason for each miss. SentinelWatcher has its own thread, where Run
 * walks the sentinels and Listen blocks reading from one of them. mu_ guards the stop flag and the
 * socket number, through which Stop reaches a blocked read.
 */
#include "redis/sentinel_discovery.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <utility>

#include "common/printf.h"

namespace dm {

using redis_internal::ConnPtr;
using redis_internal::DialTimeouts;

namespace {

using std::chrono::milliseconds;

// The timeouts cut to what is left before `deadline` (at least 1 ms, so a
// late call fails fast instead of blocking without a limit).
DialTimeouts Within(const DialTimeouts& t, SteadyTime deadline) {
  // With 300 ms left, a 5 s dial timeout becomes 300 ms, while a 100 ms read timeout stays as it
  // is.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  left = std::max(left, milliseconds(1));
  return DialTimeouts{std::min(t.dial, left), std::min(t.read, left), std::min(t.write, left)};
}

// The master's address as one sentinel reports it.
Result<std::string> AskSentinel(const SentinelOptions& o, const std::string& sentinel,
                                const DialTimeouts& t) {
  Result<ConnPtr> c = redis_internal::DialNode(sentinel, t);
  if (!c.ok()) return c.error();
  if (!o.password.empty()) {
    if (Status st = redis_internal::Handshake(sentinel, c->get(), {"AUTH", o.password}); !st.ok()) {
      return st.error();
    }
  }
  Result<RedisReply> r = redis_internal::Exchange(
      sentinel, c->get(), {"SENTINEL", "get-master-addr-by-name", o.master_name});
  if (!r.ok()) return r.error();
  if (r->is_error()) return Error(r->str);
  // A sentinel that does not monitor the name answers nil, so this case gets its own message.
  if (r->is_nil()) return Errorf("no master named %q", o.master_name);
  // The size is tested before the elements, so both are read only when they exist.
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2 ||
      r->elements[0].kind != RedisReply::Kind::kString ||
      r->elements[1].kind != RedisReply::Kind::kString) {
    return Error("unexpected reply to SENTINEL get-master-addr-by-name");
  }
  return JoinHostPort(r->elements[0].str, r->elements[1].str);
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<std::string> DiscoverMaster(const SentinelOptions& options, const DialTimeouts& timeouts,
                                   SteadyTime deadline,
                                   const std::function<Status(const std::string& addr)>& accept) {
  std::vector<std::string> tried;
  // An address refused once is not dialled again in the same round.
  std::map<std::string, std::string> refused;
  for (const std::string& sentinel : options.addrs) {
    // Past the deadline the loop goes on without dialling, so the error still lists the remaining
    // sentinels.
    if (std::chrono::steady_clock::now() >= deadline) {
      tried.push_back(Sprintf("%s (not asked: out of time)", sentinel));
      continue;
    }
    Result<std::string> addr = AskSentinel(options, sentinel, Within(timeouts, deadline));
    if (!addr.ok()) {
      tried.push_back(Sprintf("%s (%s)", sentinel, addr.error().message()));
      continue;
    }
    auto seen = refused.find(*addr);
    if (seen == refused.end()) {
      Status st = accept(*addr);
      if (st.ok()) return addr;
      // Keeps the reason for later sentinels that report the same address; emplace returns the new
      // entry, so seen is valid below in both cases.
      seen = refused.emplace(*addr, st.error().message()).first;
    }
    tried.push_back(Sprintf("%s (master %s: %s)", sentinel, *addr, seen->second));
  }
  std::string list;
  for (const std::string& t : tried) list += (list.empty() ? "" : ", ") + t;
  return Error(Sprintf("redis sentinel: no master %q found; tried %s", options.master_name, list),
               ErrorKind::kIO);
}

SentinelWatcher::SentinelWatcher(SentinelOptions options, DialTimeouts timeouts,
                                 std::function<void(const std::string& addr)> on_switch)
    : options_(std::move(options)), timeouts_(timeouts), on_switch_(std::move(on_switch)) {
  // Started in the constructor body, once all members are initialised, because Run uses them at
  // once.
  thread_ = std::thread([this] { Run(); });
}

SentinelWatcher::~SentinelWatcher() { Stop(); }

void SentinelWatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    // shutdown wakes the read in Listen but leaves the descriptor open for its connection to
    // close. Listen resets fd_ under the same lock before it lets the connection go, so this never
    // hits a reused number.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  // After one Stop has joined, a second one, such as the destructor's, finds the thread no longer
  // joinable and returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SentinelWatcher::Run() {
  while (true) {
    for (const std::string& sentinel : options_.addrs) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
      }
      Listen(sentinel);
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Keeps unreachable sentinels from being dialled in a tight loop. The predicate also catches a
    // Stop made before the wait began.
    if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_; })) return;
  }
}

void SentinelWatcher::Listen(const std::string& sentinel) {
  Result<ConnPtr> c = redis_internal::DialNode(sentinel, timeouts_);
  if (!c.ok()) return;
  redisContext* conn = c->get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stop may have run during the dial, when fd_ was still -1. Testing the flag and setting fd_
    // under one lock means that either this sees the stop or Stop sees the socket.
    if (stopped_) return;
    fd_ = redis_internal::Fd(conn);
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = -1;
  };
  if (!options_.password.empty() &&
      !redis_internal::Handshake(sentinel, conn, {"AUTH", options_.password}).ok()) {
    forget();
    return;
  }
  Result<RedisReply> sub =
      redis_internal::Exchange(sentinel, conn, {"SUBSCRIBE", "+switch-master"});
  if (!sub.ok() || sub->kind != RedisReply::Kind::kArray) {
    forget();
    return;
  }
  // Messages come when a master moves, which may be never: wait without a
  // read timeout (keep-alive notices a vanished peer; Stop shuts the
  // socket down).
  timeval none{};
  // Set only after the SUBSCRIBE reply, so the steps before it keep their time limit; a zero
  // timeval means none.
  setsockopt(redis_internal::Fd(conn), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  while (true) {
    Result<RedisReply> m = redis_internal::ReadReply(sentinel, conn);
    if (!m.ok()) break;
    // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
    if (m->kind != RedisReply::Kind::kArray || m->elements.size() != 3 ||
        m->elements[0].str != "message") {
      continue;
    }
    std::istringstream words(m->elements[2].str);
    std::string name, old_ip, old_port, ip, port;
    if (!(words >> name >> old_ip >> old_port >> ip >> port) || name != options_.master_name) {
      continue;
    }
    // The lock is held through the callback: Stop cannot set its flag until the call ends, and
    // once it is set no further call starts. A slow callback therefore delays Stop.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) break;
    on_switch_(JoinHostPort(ip, port));
  }
  forget();
}

}  // namespace dm
