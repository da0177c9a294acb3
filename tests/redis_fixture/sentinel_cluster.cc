/*
 * Builds a small Sentinel deployment out of separate server processes, and polls it until the
 * state a caller asked for is visible. Start brings up the nodes first and the sentinels after
 * them, because each step needs the ports or the replication state of the one before. The waiting
 * methods share one polling loop, whose probes send INFO or SENTINEL commands and return an empty
 * text when satisfied. SentinelEvents works by push instead: a background thread appends messages
 * to a list under a mutex, and WaitFor searches that list.
 */
#include "redis_fixture/sentinel_cluster.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "common/printf.h"
#include "redis_fixture/resp_wire.h"

namespace dm {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The value of `key` ("address", "slaves", ...) in the INFO sentinel line
// of `name`: "master0:name=mymaster,status=ok,address=127.0.0.1:6379,...".
std::string InfoField(const std::string& info, const std::string& name, const std::string& key) {
  // The comma after the name keeps "mymaster" from matching a master called "mymaster2".
  size_t at = info.find("name=" + name + ",");
  if (at == std::string::npos) return "";
  size_t end = info.find_first_of("\r\n", at);
  std::string line = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The leading comma makes the key match whole. In "name=mymaster,status=ok,slaves=1,sentinels=3"
  // the key "slaves" gives "1". For "sentinels" no comma follows, so the length computed from npos
  // is huge and substr stops at the end of the line, giving "3".
  std::string want = "," + key + "=";
  size_t k = line.find(want);
  if (k == std::string::npos) return "";
  k += want.size();
  return line.substr(k, line.find(',', k) - k);
}

// The value of `key` in an INFO section ("role:master").
std::string InfoLine(const std::string& info, const std::string& key) {
  // Takes the first place where the key and its colon occur, up to the line end: "role:master\r\n"
  // gives "master". A missing key gives an empty text.
  std::string want = key + ":";
  size_t at = info.find(want);
  if (at == std::string::npos) return "";
  at += want.size();
  return info.substr(at, info.find_first_of("\r\n", at) - at);
}

// Polls `probe` every 20 ms until it returns an empty text (done) or
// `bound` passes; the error carries the last text it returned.
Status WaitUntil(milliseconds bound, const std::function<std::string()>& probe,
                 const std::string& what) {
  // The deadline is tested after the probe, so the probe runs at least once even with a zero
  // bound, and a slow probe can carry the wait past the bound.
  const auto deadline = Clock::now() + bound;
  std::string last;
  while (true) {
    last = probe();
    if (last.empty()) return OkStatus();
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return Errorf("sentinel fixture: %s not reached within %d ms: %s", what, bound.count(), last);
}

}  // namespace

// Every early return drops `c`, whose destructor kills whatever has been started so far.
Result<std::unique_ptr<SentinelCluster>> SentinelCluster::Start(const Options& options) {
  std::unique_ptr<SentinelCluster> c(new SentinelCluster(options));
  // Either node may become the replica of the other.
  // A replica syncs at once instead of after the default 5 s wait for
  // more replicas.
  RedisServer::Options master;
  master.password = options.node_password;
  master.extra_args = {"--repl-diskless-sync-delay", "0"};
  // A node that replicates from a password-protected master has to log in to it, hence masterauth
  // next to the password.
  if (!options.node_password.empty()) {
    master.extra_args.insert(master.extra_args.end(), {"--masterauth", options.node_password});
  }
  auto m = RedisServer::Start(master);
  if (!m.ok()) return m.error();
  c->nodes_.push_back(std::move(*m));
  // Starts from the master's settings and adds the master's port, which is known only now that
  // node 0 is running.
  RedisServer::Options replica = master;
  replica.extra_args.insert(replica.extra_args.end(),
                            {"--replicaof", "127.0.0.1", std::to_string(c->node(0).port())});
  auto r = RedisServer::Start(replica);
  if (!r.ok()) return r.error();
  c->nodes_.push_back(std::move(*r));
  // Done before the sentinels start, so the master already has its replica to report when they
  // first ask.
  if (Status st = c->WaitForReplicaInSync(1, milliseconds(30000)); !st.ok()) return st.error();

  // The monitor line must come first, since the lines after it refer to the master by the name it
  // defines. Its final 2 is the quorum: two of the three sentinels must agree that the master is
  // down.
  std::string conf = Sprintf(
      "sentinel monitor %s 127.0.0.1 %d 2\n"
      "sentinel down-after-milliseconds %s %d\n"
      "sentinel failover-timeout %s %d\n"
      "sentinel parallel-syncs %s 1\n",
      options.master_name, c->node(0).port(), options.master_name, options.down_after_ms,
      options.master_name, options.failover_timeout_ms, options.master_name);
  // Lets the sentinels log in to the nodes; it is separate from the password that protects the
  // sentinels themselves.
  if (!options.node_password.empty()) {
    conf += Sprintf("sentinel auth-pass %s %q\n", options.master_name, options.node_password);
  }
  for (int i = 0; i < 3; ++i) {
    RedisServer::Options s;
    s.password = options.sentinel_password;
    auto started = RedisServer::StartSentinel(conf, s);
    if (!started.ok()) return started.error();
    c->sentinels_.push_back(std::move(*started));
  }
  // Sentinels find the replica through the master's INFO and each other
  // through hello messages on the master, sent every 2 s.
  for (int i = 0; i < 3; ++i) {
    // Each sentinel is polled with its own 30 s bound, so the loop can take up to three times that
    // in the worst case.
    Status st = WaitUntil(
        milliseconds(30000),
        [&]() -> std::string {
          Result<std::string> info = c->SentinelCommand(i, {"INFO", "sentinel"});
          if (!info.ok()) return info.error().message();
          // The "sentinels" count includes the one being asked, so 3 means itself and the two
          // others, while "slaves" counts the single replica.
          if (InfoField(*info, options.master_name, "slaves") == "1" &&
              InfoField(*info, options.master_name, "sentinels") == "3") {
            return "";
          }
          return *info;
        },
        Sprintf("sentinel %d knowing the replica and the other sentinels", i));
    if (!st.ok()) return st.error();
  }
  return c;
}

// The sentinels go first, so that none is left to react to the nodes dying.
SentinelCluster::~SentinelCluster() {
  for (auto& s : sentinels_) s->Kill();
  for (auto& n : nodes_) n->Kill();
}

std::vector<std::string> SentinelCluster::sentinel_addrs() const {
  std::vector<std::string> out;
  for (const auto& s : sentinels_) out.push_back(s->addr());
  return out;
}

// An index out of range throws from at() rather than returning an error.
Result<std::string> SentinelCluster::SentinelCommand(int i,
                                                     const std::vector<std::string>& args) const {
  return sentinels_.at(static_cast<size_t>(i))->RawCommand(args);
}

Result<std::string> SentinelCluster::MasterSeenBy(int i) const {
  Result<std::string> info = SentinelCommand(i, {"INFO", "sentinel"});
  if (!info.ok()) return info.error();
  std::string addr = InfoField(*info, options_.master_name, "address");
  if (addr.empty()) return Errorf("sentinel fixture: no master in %s", *info);
  return addr;
}

// A reply without a role line gives an empty string, not an error.
Result<std::string> SentinelCluster::Role(int node) const {
  Result<std::string> info =
      nodes_.at(static_cast<size_t>(node))->RawCommand({"INFO", "replication"});
  if (!info.ok()) return info.error();
  return InfoLine(*info, "role");
}

Status SentinelCluster::WaitForMaster(const std::string& addr, milliseconds bound) const {
  return WaitUntil(
      bound,
      [&]() -> std::string {
        for (int i = 0; i < 3; ++i) {
          // A stopped process cannot answer, so asking it would only use up the bound.
          if (sentinels_[static_cast<size_t>(i)]->paused()) continue;
          Result<std::string> seen = MasterSeenBy(i);
          if (!seen.ok()) return seen.error().message();
          if (*seen != addr) return Sprintf("sentinel %d names %s", i, *seen);
        }
        // The sentinels can agree on an address before the node there has been promoted, so its
        // own role is checked too. An address that belongs to neither node passes on the
        // sentinels' word alone.
        for (size_t n = 0; n < nodes_.size(); ++n) {
          if (nodes_[n]->addr() != addr) continue;
          Result<std::string> role = Role(static_cast<int>(n));
          if (!role.ok()) return role.error().message();
          if (*role != "master") return Sprintf("%s has role %s", addr, *role);
        }
        return "";
      },
      "master " + addr);
}

Status SentinelCluster::WaitForReplicaInSync(int i, milliseconds bound) const {
  return WaitUntil(
      bound,
      [&]() -> std::string {
        Result<std::string> info =
            nodes_.at(static_cast<size_t>(i))->RawCommand({"INFO", "replication"});
        if (!info.ok()) return info.error().message();
        // Redis still says "slave" in INFO. Both conditions are needed: a replica has that role
        // while its link is still down.
        if (InfoLine(*info, "role") == "slave" && InfoLine(*info, "master_link_status") == "up") {
          return "";
        }
        return *info;
      },
      Sprintf("node %d in sync", i));
}

// Success means that the failover was accepted, not that it has finished; follow it with
// WaitForMaster to see the new master in place.
Status SentinelCluster::ForceFailover(milliseconds bound, int by) const {
  return WaitUntil(
      bound,
      [&]() -> std::string {
        Result<std::string> r = SentinelCommand(by, {"SENTINEL", "FAILOVER", options_.master_name});
        if (!r.ok()) return r.error().message();
        // A refusal arrives as an ordinary reply line starting with "-", so it lands here and is
        // retried until the bound passes.
        return *r == "+OK" ? "" : *r;
      },
      "a forced failover");
}

// --- SentinelEvents ---------------------------------------------------------

Result<std::unique_ptr<SentinelEvents>> SentinelEvents::Subscribe(
    int port, const std::vector<std::string>& channels, const std::string& password) {
  // Confirmations are read on this thread within the timeout, so events
  // after Subscribe returns are never missed.
  int fd = DialLoopback(port, 10000);
  if (fd < 0) return Errorf("sentinel events: connect to %d: %s", port, std::strerror(errno));
  std::unique_ptr<SentinelEvents> ev(new SentinelEvents());
  // From here the object owns the socket, so the failure returns below close it through the
  // destructor.
  ev->fd_ = fd;
  std::vector<std::string> sub = {"SUBSCRIBE"};
  sub.insert(sub.end(), channels.begin(), channels.end());
  // AUTH and SUBSCRIBE go out in one write; Redis answers in order, so the AUTH reply is read
  // first.
  std::string out = password.empty() ? "" : EncodeCommand({"AUTH", password});
  out += EncodeCommand(sub);
  if (!SendAll(fd, out)) return Error("sentinel events: send failed");
  auto reader = std::make_shared<RespReader>(fd);
  if (!password.empty()) {
    Result<std::vector<std::string>> ok = reader->Value();
    if (!ok.ok() || ok->empty() || (*ok)[0] != "+OK") return Error("sentinel events: AUTH failed");
  }
  // SUBSCRIBE is confirmed once per channel, each time with an array that starts with "subscribe".
  for (size_t i = 0; i < channels.size(); ++i) {
    Result<std::vector<std::string>> conf = reader->Value();
    if (!conf.ok() || conf->empty() || (*conf)[0] != "subscribe") {
      return Error("sentinel events: SUBSCRIBE not confirmed");
    }
  }
  // A zero time removes the receive limit. With the 10 s limit left on, a quiet spell would look
  // like a closed connection and end the subscription.
  timeval none{};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  SentinelEvents* raw = ev.get();
  // The thread takes over the same reader, because its buffer may already hold events that arrived
  // right behind the confirmations. The raw pointer stays valid since the destructor joins the
  // thread.
  ev->reader_ = std::thread([raw, reader] {
    while (true) {
      Result<std::vector<std::string>> m = reader->Value();
      if (!m.ok()) break;
      if (m->size() == 3 && (*m)[0] == "message") {
        std::lock_guard<std::mutex> lock(raw->mu_);
        // The time is taken when the message is read here, not when the sentinel sent it.
        raw->events_.push_back({Clock::now(), (*m)[1], (*m)[2]});
        raw->cv_.notify_all();
      }
    }
    // Tells a waiting WaitFor that nothing more will come, so it fails at once instead of sitting
    // out its bound.
    std::lock_guard<std::mutex> lock(raw->mu_);
    raw->ended_ = true;
    raw->cv_.notify_all();
  });
  return ev;
}

// The order matters: shutdown wakes the thread from its blocking read, join waits for it to leave,
// and only then is the descriptor closed, so its number cannot be reused while the thread still
// reads from it.
SentinelEvents::~SentinelEvents() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

Result<SentinelEvents::Event> SentinelEvents::WaitFor(const std::string& channel,
                                                      const std::string& text, milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = Clock::now() + bound;
  // Each call searches from the first event recorded, so one that arrived before the call counts,
  // and repeating a call finds the same event again. Within a call the index moves on, so no event
  // is examined twice.
  size_t seen = 0;
  while (true) {
    for (; seen < events_.size(); ++seen) {
      const Event& e = events_[seen];
      if (e.channel == channel && e.payload.find(text) != std::string::npos) return e;
    }
    // Checked after the search, so an event recorded before the connection ended is still found.
    if (ended_) return Errorf("sentinel events: subscription ended before %s", channel);
    // Waiting releases the mutex so the reader can append. If an event came in just as the time
    // ran out, the sizes differ and the loop searches once more before giving up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == events_.size()) {
      return Errorf("sentinel events: no %s %q within %d ms", channel, text, bound.count());
    }
  }
}

}  // namespace dm
