/*
 * Opens IPv4 TCP sockets with bounded waits, writes commands to them and parses the replies.
 * EncodeCommand builds the text that SendAll writes, and a RespReader on the same descriptor turns
 * the bytes coming back into strings. Reading is layered: Value calls Next, Next calls Line, and
 * More refills the one buffer they share. No function here closes a descriptor it has returned or
 * been given, so that stays with the caller.
 */
#include "redis_fixture/resp_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace dm {

namespace {

// Takes `ip` in network byte order. A timeout of 1500 ms becomes 1 s and 500000 us; 0 would mean
// no limit at all.
int Dial(in_addr_t ip, int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // close may overwrite errno, so the reason connect failed is kept across it.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int DialLoopback(int port, int timeout_ms) {
  return Dial(htonl(INADDR_LOOPBACK), port, timeout_ms);
}

int DialIn(const std::string& netns, const std::string& ip, int port, int timeout_ms) {
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  if (netns.empty()) return Dial(addr.s_addr, port, timeout_ms);
  // A thread's network namespace is its own: this one enters the
  // namespace, makes the socket and ends.
  int fd = -1, err = 0;
  // errno belongs to a thread, so the helper's value travels back through `err`. The join also
  // makes the captured locals safe to use by reference.
  std::thread([&] {
    int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      err = errno;
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    fd = Dial(addr.s_addr, port, timeout_ms);
    err = errno;
  }).join();
  errno = err;
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// {"AUTH", "pw"} becomes "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n". Lengths count bytes, so arguments may
// contain spaces or line breaks.
std::string EncodeCommand(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

Result<std::string> RespReader::Next() {
  Result<std::string> line = Line();
  if (!line.ok() || line->empty() || (*line)[0] != '$') return line;
  long n = std::strtol(line->c_str() + 1, nullptr, 10);
  if (n < 0) return std::string("(nil)");
  // The two extra bytes are the closing CRLF: "$5" waits for 7 bytes, returns 5 and drops all 7.
  while (buf_.size() < static_cast<size_t>(n) + 2) {
    if (!More()) return Error("redis fixture: connection closed");
  }
  std::string body = buf_.substr(0, static_cast<size_t>(n));
  buf_.erase(0, static_cast<size_t>(n) + 2);
  return body;
}

Result<std::vector<std::string>> RespReader::Value() {
  Result<std::string> head = Next();
  if (!head.ok()) return head.error();
  if (head->empty() || (*head)[0] != '*') return std::vector<std::string>{*head};
  long n = std::strtol(head->c_str() + 1, nullptr, 10);
  std::vector<std::string> out;
  // Runs zero times for "*0" and "*-1", so callers must expect an empty vector. Items must not be
  // arrays themselves.
  for (long i = 0; i < n; ++i) {
    Result<std::string> item = Next();
    if (!item.ok()) return item.error();
    out.push_back(*item);
  }
  return out;
}

Result<std::string> RespReader::Line() {
  size_t eol;
  while ((eol = buf_.find("\r\n")) == std::string::npos) {
    if (!More()) return Error("redis fixture: connection closed");
  }
  std::string line = buf_.substr(0, eol);
  buf_.erase(0, eol + 2);
  return line;
}

bool RespReader::More() {
  char tmp[4096];
  ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
  // Zero is an orderly close, a negative value an error or an expired timeout; callers report them
  // alike.
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

}  // namespace dm
