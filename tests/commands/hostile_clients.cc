#include "hostile_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/file_io.h"

namespace dm::testing_commands {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds a looping client, so its thread ends even if Stop is never called.
constexpr size_t kRoundsPerClient = 10000;
constexpr size_t kPerSourceAddress = 250;

// Applies to each single send or recv, not to a whole exchange. 3000 ms becomes 3 s and 0 us; when
// it runs out the call returns -1, which the helpers below treat as no reply.
void SetTimeouts(int fd, milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error; otherwise SIGPIPE would kill the whole test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// The status of the reply on `fd`, 0 when none came (closed or timed out).
int ReadStatus(int fd) {
  char buf[64];
  size_t have = 0;
  // Twelve bytes reach the end of the code in "HTTP/1.1 200": nine up to the space, then three
  // digits at offset 9.
  while (have < 12) {
    const ssize_t r = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (r <= 0) return 0;
    have += static_cast<size_t>(r);
  }
  if (std::strncmp(buf, "HTTP/1.", 7) != 0) return 0;
  return std::atoi(std::string(buf + 9, 3).c_str());
}

// Reads until the peer closes (or the timeout); true when it closed.
bool ReadToClose(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    // A reset also counts as the peer closing; a receive timeout gives a different errno and so
    // false.
    if (r < 0) return errno == ECONNRESET;
  }
}

// The source address of client `i` of an attack: attackers of one kind
// share addresses, kPerSourceAddress to each.
std::string SourceFor(AttackKind kind, size_t i) {
  // The second octet separates the kinds, so no two share an address. Client 1000 is in block 4
  // and gets 127.k.0.5; client 62500 is in block 250 and gets 127.k.1.1. The last octet stays
  // within 1 to 250.
  const int k = static_cast<int>(kind) + 2;
  const size_t block = i / kPerSourceAddress;
  return "127." + std::to_string(k) + "." + std::to_string(block / 250) + "." +
         std::to_string(block % 250 + 1);
}

// Status 0 is what ReadStatus returns without a usable status line, so timeouts are tallied under
// closed_by_server too.
void Count(AttackStats& s, int status) {
  switch (status) {
    case 413:
      ++s.statuses_413;
      break;
    case 431:
      ++s.statuses_431;
      break;
    case 400:
      ++s.statuses_400;
      break;
    case 503:
      ++s.statuses_503;
      break;
    case 0:
      ++s.closed_by_server;
      break;
    default:
      ++s.statuses_other;
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 50 samples, p = 0.50 picks index 25 and p = 0.99 picks index 49, the largest. The clamp
  // keeps p = 1 inside the vector.
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[idx];
}

size_t StatusBytes(pid_t pid, const char* field) {
  Result<std::string> text = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return 0;
  const size_t at = text->find(field);
  if (at == std::string::npos) return 0;
  // The kernel gives these fields in kB: "VmRSS: 2048 kB" becomes 2097152. strtoull skips the
  // padding before the number.
  return static_cast<size_t>(std::strtoull(text->c_str() + at + std::strlen(field), nullptr, 10)) *
         1024;
}

}  // namespace

// Returns a blocking socket the caller must close, or -1. Binding with port 0 fixes only the
// source address and leaves the port to the kernel.
int ConnectFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Read back because setrlimit's result is not checked: the caller gets the limit really in
  // force.
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<size_t>(lim.rlim_cur);
}

const char* AttackName(AttackKind kind) {
  switch (kind) {
    case AttackKind::kSlowHeaders:
      return "slow clients (a byte every 2 s)";
    case AttackKind::kChunkedFlood:
      return "chunked 300 MB bodies without a key";
    case AttackKind::kHugeHeaders:
      return "oversized headers";
    case AttackKind::kIdle:
      return "connections opened and left idle";
    case AttackKind::kGarbage:
      return "garbage bytes";
    case AttackKind::kHalfClosed:
      return "half-closed sockets";
  }
  return "?";
}

Attack::Attack(AttackKind kind, size_t clients, int port)
    : kind_(kind), clients_(clients), port_(port) {
  if (kind == AttackKind::kSlowHeaders || kind == AttackKind::kIdle) {
    // Holders: a few threads keep every connection.
    const size_t per = 2500;
    // 6000 clients make three threads, holding 2500, 2500 and 1000 connections.
    for (size_t first = 0; first < clients; first += per) {
      threads_.emplace_back([this, first, per] { HoldOpen(first, std::min(per, clients_ - first)); });
    }
    return;
  }
  for (size_t i = 0; i < clients; ++i) threads_.emplace_back([this, i] { Loop(i, 1); });
}

Attack::~Attack() { Stop(); }

// Started means tried: a client whose connect failed counts as well, so true does not prove that
// all are connected. Looping clients count only after their first full round, which the bound has
// to allow for.
bool Attack::WaitReady(milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (started_ < clients_ && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return started_ >= clients_;
}

void Attack::Stop() {
  // Must be set before the joins, since the threads leave their loops on it. A second call finds
  // no threads, so the destructor may follow an explicit Stop.
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Attack::HoldOpen(size_t first, size_t count) {
  std::vector<int> fds;
  for (size_t i = first; i < first + count && !stop_; ++i) {
    const int fd = ConnectFrom(SourceFor(kind_, i), port_);
    if (fd < 0) {
      ++stats_.failed_connects;
    } else {
      ++stats_.connections;
      fds.push_back(fd);
    }
    ++started_;
  }
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: 0123456789\r\n\r\n";
  size_t next = 0;
  // At 10 ms a tick the connections are held for about 1000 s at most.
  for (size_t tick = 0; !stop_ && tick < 100000; ++tick) {
    if (kind_ == AttackKind::kSlowHeaders && tick % 200 == 0) {
      // Every 2 s one more byte on each connection.
      const char byte = request[std::min(next++, request.size() - 3)];
      for (int fd : fds) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (int fd : fds) ::close(fd);
}

void Attack::Loop(size_t first, size_t) {
  for (size_t round = 0; round < kRoundsPerClient && !stop_; ++round) {
    Round(first);
    if (round == 0) ++started_;
  }
}

void Attack::Round(size_t client) {
  const int fd = ConnectFrom(SourceFor(kind_, client), port_);
  if (fd < 0) {
    ++stats_.failed_connects;
    std::this_thread::sleep_for(milliseconds(10));
    return;
  }
  ++stats_.connections;
  SetTimeouts(fd, milliseconds(3000));
  switch (kind_) {
    case AttackKind::kChunkedFlood: {
      SendAll(fd, "POST /v1/fetch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
      // The size line is hexadecimal and must match the payload: 10000 is 65536 bytes. The loop
      // sends up to 4800 such chunks and no terminating one, and a failed send ends it early so
      // that the reply can still be read.
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
      for (size_t sent = 0; sent < (300u << 20) && !stop_; sent += 0x10000) {
        if (!SendAll(fd, chunk)) break;
      }
      Count(stats_, ReadStatus(fd));
      break;
    }
    case AttackKind::kHugeHeaders: {
      std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ";
      head += std::string(1u << 20, 'a');
      head += "\r\n\r\n";
      SendAll(fd, head);
      Count(stats_, ReadStatus(fd));
      break;
    }
    case AttackKind::kGarbage: {
      // Seeding with the client number makes each client send the same bytes in every round and
      // every run.
      std::mt19937 gen(static_cast<unsigned>(client));
      std::string junk(4096, '\0');
      for (char& c : junk) c = static_cast<char>(gen());
      junk[0] = 'G';  // never a valid method either
      junk[1] = '\x01';
      SendAll(fd, junk);
      Count(stats_, ReadStatus(fd));
      break;
    }
    case AttackKind::kHalfClosed: {
      // Even clients send a complete request before closing their sending side, odd ones stop
      // inside a header name. For the complete ones, 200 and 503 stay out of the tally.
      const bool whole = client % 2 == 0;
      SendAll(fd, whole ? "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /healthz HTTP/1.1\r\nHo");
      ::shutdown(fd, SHUT_WR);
      if (whole) {
        const int status = ReadStatus(fd);
        if (status != 200 && status != 503) Count(stats_, status);
      }
      if (ReadToClose(fd)) ++stats_.closed_by_server;
      break;
    }
    default:
      break;
  }
  ::close(fd);
}

ProbeFigures Probe(int port, const std::string& path, size_t count, milliseconds timeout) {
  ProbeFigures f;
  std::vector<double> ms;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (size_t i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    int status = 0;
    // Non-blocking, so that one deadline, counted from t0, covers connecting, sending and
    // receiving together. Each pass polls only for what is left: 300 ms into a 1000 ms timeout, at
    // most 700 ms.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    std::string reply;
    if (fd >= 0) {
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      size_t sent = 0;
      for (;;) {
        const auto left = timeout - std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
        if (left.count() <= 0) break;
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (sent < request.size()) {
          const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
          if (w <= 0 && errno != EAGAIN && errno != EINPROGRESS) break;
          if (w > 0) sent += static_cast<size_t>(w);
          continue;
        }
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        reply.append(buf, static_cast<size_t>(r));
        if (reply.find("\r\n\r\n") != std::string::npos && reply.size() > 12) {
          const size_t cl = reply.find("Content-Length: ");
          const size_t head_end = reply.find("\r\n\r\n") + 4;
          // Stops once the body is complete, without waiting for the close: a 100-byte head with
          // length 20 is done at 120 bytes. The 16 skips "Content-Length: " itself. Without that
          // header, reading goes on to the close or the deadline.
          if (cl != std::string::npos &&
              reply.size() >= head_end + std::strtoull(reply.c_str() + cl + 16, nullptr, 10)) {
            break;
          }
        }
      }
      ::close(fd);
    }
    if (reply.size() >= 12 && reply.compare(0, 7, "HTTP/1.") == 0) {
      status = std::atoi(reply.substr(9, 3).c_str());
    }
    const double took =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Failed probes are timed too, so timeouts raise the percentiles.
    ms.push_back(took);
    ++f.probes;
    if (status == 200) {
      ++f.ok;
    } else if (f.first_failure.empty()) {
      f.first_failure = "status " + std::to_string(status) + " after " +
                        std::to_string(static_cast<int>(took)) + " ms: " + reply.substr(0, 200);
    }
  }
  f.p50_ms = Percentile(ms, 0.50);
  f.p99_ms = Percentile(ms, 0.99);
  f.max_ms = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  return f;
}

size_t ResidentBytes(pid_t pid) { return StatusBytes(pid, "VmRSS:"); }
size_t PeakResidentBytes(pid_t pid) { return StatusBytes(pid, "VmHWM:"); }

}  // namespace dm::testing_commands
