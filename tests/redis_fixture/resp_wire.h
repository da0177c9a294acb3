// The little of the Redis wire protocol that the fixtures speak on their
// own sockets, apart from the client under test: a loopback connection,
// a command, and its replies read back. One reader per socket and thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace dm {

// A connected socket to 127.0.0.1:`port` whose reads and writes give up
// after `timeout_ms`; -1 (errno set) when it cannot connect.
int DialLoopback(int port, int timeout_ms);
// The same to `ip`:`port` (IPv4) from inside the network namespace
// `netns` (by its name under /run/netns; empty: this process's own). The
// socket stays in that namespace for whichever thread uses it.
int DialIn(const std::string& netns, const std::string& ip, int port, int timeout_ms);

// Writes all of `data`; false when the peer is gone.
bool SendAll(int fd, const std::string& data);

// The command as a RESP array of bulk strings.
std::string EncodeCommand(const std::vector<std::string>& args);

// Reads RESP replies from one socket; bytes past a reply stay buffered for
// the next one.
class RespReader {
 public:
  explicit RespReader(int fd) : fd_(fd) {}

  // One reply: a bulk string's content ("(nil)" for a null one), or any
  // other line as it is.
  Result<std::string> Next();
  // One reply with an array flattened one level: a "*n" header is
  // followed by its n items.
  Result<std::vector<std::string>> Value();

 private:
  Result<std::string> Line();
  bool More();

  int fd_;
  std::string buf_;
};

}  // namespace dm
