// RedisScript is one Lua script that the server runs atomically, sent by
// its SHA1 digest (EVALSHA) so the source crosses the wire only when the
// server's script cache lacks it. A pipeline that carries EVALSHA commands
// goes through PipelineWithScripts: commands the server answers with
// NOSCRIPT (the cache is empty after a restart or SCRIPT FLUSH) did not run,
// so they are sent once more right after SCRIPT LOAD. A RedisScript is
// immutable after construction and safe to share between threads.
//
//   static const RedisScript kBump("return redis.call('INCR', KEYS[1])");
//   PipelineResult r = PipelineWithScripts(client, ctx, {kBump.Command({"n"}, {})}, {&kBump});
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/context.h"
#include "redis/redis_client.h"

namespace dm {

class RedisScript {
 public:
  explicit RedisScript(std::string source);

  const std::string& source() const { return source_; }
  // The lower-case hex SHA1 digest the server knows the script by.
  const std::string& sha() const { return sha_; }

  // EVALSHA <sha> <number of keys> keys... args...
  RedisArgs Command(std::vector<std::string> keys, std::vector<std::string> args) const;

 private:
  std::string source_;
  std::string sha_;
};

// RedisClient::Pipeline for commands among which are EVALSHA commands of
// `scripts`. A command answered NOSCRIPT is sent again (once, in a second
// pipeline after loading the scripts), and its reply takes the place of the
// NOSCRIPT reply; the status is then that of the replies as they stand.
// The commands after it in the first pipeline have then run before it.
PipelineResult PipelineWithScripts(RedisClient& client, const Context& ctx,
                                   const std::vector<RedisArgs>& commands,
                                   std::initializer_list<const RedisScript*> scripts);

}  // namespace dm
