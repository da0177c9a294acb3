// One hiredis connection to one Redis node, for the redis layer only (no
// hiredis type leaves src/redis): dialling with the client's timeouts,
// sending commands and reading replies as RedisReply values. A connection
// is used by one thread at a time; nothing here is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "redis/redis_reply.h"

struct redisContext;

namespace dm::redis_internal {

struct ContextDeleter {
  void operator()(redisContext* c) const;
};
using ConnPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct DialTimeouts {
  std::chrono::milliseconds dial{5000};
  std::chrono::milliseconds read{3000};
  std::chrono::milliseconds write{3000};
};

// Connects to "host:port" (a host in brackets is an IPv6 literal) and sets
// the read and write timeouts on the socket. A timeout is kTimeout, any
// other failure kIO; texts name the address ("dial tcp <addr>: ...").
Result<ConnPtr> DialNode(const std::string& addr, const DialTimeouts& timeouts);

// Queues one command on the connection (sent with the next read).
void Append(redisContext* c, const std::vector<std::string>& args);

// Writes the queued commands out without reading a reply (a blocking write,
// bounded by the write timeout). Fails as ReadReply does; the caller holds
// a SigpipeBlock.
Status Flush(const std::string& addr, redisContext* c);

// Reads one reply, writing the pending commands out first. Fails only on a
// network (or protocol) error, kIO or kTimeout, naming `addr`; a server
// error reply is a reply of kind kError. A caller with pending commands
// holds a SigpipeBlock, so that a server that closed the connection fails
// the write instead of ending the process.
Result<RedisReply> ReadReply(const std::string& addr, redisContext* c);

// Sends one command and reads its reply (under a SigpipeBlock).
Result<RedisReply> Exchange(const std::string& addr, redisContext* c,
                            const std::vector<std::string>& args);

// Sends a command whose success is all that matters (AUTH, SELECT): a
// server error reply becomes an Error with the server's text.
Status Handshake(const std::string& addr, redisContext* c, const std::vector<std::string>& args);

// A connection of a client's pool, with the node it goes to and the pool's
// generation when it was made.
struct Lease {
  ConnPtr conn;
  uint64_t gen = 0;
  std::string addr;
};

// A reply by which a node says it is no longer the master: a replica
// refusing a write, or a replica cut off from its master.
bool IsNotMasterReply(const RedisReply& r);

// True for the failures of the network: kIO and kTimeout.
bool IsNetwork(const Error& e);

// True when the connection has failed and must not be used again.
bool Broken(const redisContext* c);

// The socket of the connection (for shutting it down from another thread).
int Fd(const redisContext* c);

}  // namespace dm::redis_internal
