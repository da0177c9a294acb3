/*
 * Runs pipelined commands over one leased connection. Send queues, counts and flushes them,
 * Receive reads one reply and lowers the count, and the first failure stays in failed_ for later
 * calls to return. The Context's callback only sets aborted_ and shuts the socket down; the
 * destructor uses this state to decide whether the connection is returned as broken.
 */
#include "redis/redis_stream.h"

#include <sys/socket.h>

#include "common/sigpipe_block.h"

namespace dm {

Result<std::unique_ptr<RedisStream>> RedisStream::Open(RedisClient& client, const Context& ctx) {
  Result<redis_internal::Lease> lease = client.HoldConnection(ctx);
  if (!lease.ok()) return lease.error();
  return std::unique_ptr<RedisStream>(new RedisStream(client, ctx, std::move(*lease)));
}

RedisStream::RedisStream(RedisClient& client, const Context& ctx, redis_internal::Lease lease)
    : client_(client), ctx_(ctx), lease_(std::move(lease)) {
  abort_ = ctx_.OnDone([this, fd = redis_internal::Fd(lease_.conn.get())] {
    aborted_ = true;
    ::shutdown(fd, SHUT_RDWR);
  });
}

RedisStream::~RedisStream() {
  abort_.Reset();  // no shutdown once the connection is back in the pool
  const bool broken =
      aborted_ || failed_.has_value() || unread_ > 0 || redis_internal::Broken(lease_.conn.get());
  client_.ReturnConnection(std::move(lease_), broken, not_master_);
}

Status RedisStream::Fail(Error e) {
  // A shutdown by the callback shows up as a network error, so the Context's own error is reported
  // instead.
  if (!failed_) failed_ = aborted_ && ctx_.Err() ? *ctx_.Err() : std::move(e);
  return *failed_;
}

Status RedisStream::Send(const std::vector<RedisArgs>& commands) {
  if (failed_) return *failed_;
  if (ctx_.Done()) return Fail(*ctx_.Err());
  SigpipeBlock no_sigpipe;
  for (const RedisArgs& cmd : commands) redis_internal::Append(lease_.conn.get(), cmd);
  // Counted before the flush, so a partly written batch also marks the connection as unfit for
  // reuse.
  unread_ += commands.size();
  if (Status st = redis_internal::Flush(lease_.addr, lease_.conn.get()); !st.ok()) {
    return Fail(st.error());
  }
  return OkStatus();
}

Result<RedisReply> RedisStream::Receive() {
  if (failed_) return *failed_;
  // Not stored in failed_: reading too often leaves the stream usable.
  if (unread_ == 0) return Error("redis: no command awaits a reply");
  Result<RedisReply> r = redis_internal::ReadReply(lease_.addr, lease_.conn.get());
  if (!r.ok()) return Fail(r.error()).error();
  --unread_;
  if (client_.options().sentinel.enabled() && redis_internal::IsNotMasterReply(*r)) {
    not_master_ = true;
  }
  return r;
}

}  // namespace dm
