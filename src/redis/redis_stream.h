// RedisStream holds one connection of a RedisClient's pool for a run of
// pipelined commands whose replies are read while later commands are
// already on their way: Send writes commands out at once, Receive reads the
// replies in the order the commands were sent. A caller can so keep the
// server busy with its next commands while it works on the replies it has.
//
// Unlike the client's calls, a stream never sends a command twice: once a
// command has gone out its outcome is the server's, so a network failure
// ends the stream (that call and every later one return the error, and the
// connection is closed). Opening checks the connection with a PING, on a
// fresh one after a network failure, as the client's calls do. Ending the
// Context shuts the socket down, so a Receive waiting on the server
// returns; the read and write timeouts bound every call in any case.
// Server error replies are replies, as in a pipeline.
//
// One thread at a time. The destructor gives the connection back to the
// pool, or closes it when it failed or replies are still unread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "redis/redis_client.h"
#include "redis/redis_connection.h"

namespace dm {

class RedisStream {
 public:
  static Result<std::unique_ptr<RedisStream>> Open(RedisClient& client, const Context& ctx);
  ~RedisStream();
  RedisStream(const RedisStream&) = delete;
  RedisStream& operator=(const RedisStream&) = delete;

  // Writes `commands` out; their replies follow those of earlier commands.
  Status Send(const std::vector<RedisArgs>& commands);
  // The reply to the oldest command not yet answered; an error when none
  // is outstanding.
  Result<RedisReply> Receive();

  // Commands sent whose replies have not been read.
  size_t unread() const { return unread_; }

 private:
  RedisStream(RedisClient& client, const Context& ctx, redis_internal::Lease lease);
  Status Fail(Error e);

  RedisClient& client_;
  Context ctx_;
  redis_internal::Lease lease_;
  ContextCallback abort_;
  std::atomic<bool> aborted_{false};
  std::optional<Error> failed_;
  bool not_master_ = false;
  size_t unread_ = 0;
};

}  // namespace dm
