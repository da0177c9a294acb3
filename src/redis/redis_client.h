// RedisClient is the program's one way to Redis: a pool of hiredis
// connections safe for use from many threads. Each call leases a
// connection, runs, and returns it; a connection that failed on the network
// is thrown away, with every idle connection made before it, and the call
// is retried on a fresh one (up to `max_retries` times).
//
// With sentinels configured the pool asks them for the master (and checks
// the node's ROLE on every new connection). A network failure or a
// READONLY / MASTERDOWN reply, or a "+switch-master" from a sentinel, drops
// every pooled connection to that node, and the next connection asks the
// sentinels again; the failed call is retried within the same budget. The
// pool holds connections to one master at a time: connections to an
// earlier master are closed when they come back. A call whose Context has ended fails without being
// sent; ending the Context while a call waits on the server aborts it, and
// the connect/read/write timeouts bound every call in any case.
//
// Errors: a missing key (nil reply) is ErrorKind::kRedisNil with the text
// "redis: nil"; network failures are kIO or kTimeout; server error replies
// keep the server's text.
//
//   auto client = RedisClient::Connect(RedisOptionsFor("127.0.0.1:6379", "", 0));
//   Result<std::string> v = (*client)->Get(ctx, "ml:dataset:foo");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "redis/redis_reply.h"
#include "redis/sentinel_discovery.h"

namespace dm {

namespace redis_internal {
struct Lease;
}
class RedisStream;

struct RedisOptions {
  // host:port; a host in square brackets is an IPv6 literal. Checked when
  // a connection is dialled, so a malformed address fails the first call.
  std::string addr = "localhost:6379";
  std::string username;  // AUTH username password when both are set
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECT when not 0
  // When it names sentinels, the master comes from them and `addr` is not
  // used; username, password and db apply to the master.
  SentinelOptions sentinel;

  int pool_size = 50;
  int min_idle = 10;
  int max_retries = 3;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  std::chrono::milliseconds pool_timeout{4000};
};

// Parses "redis://[user[:password]@][host][:port][/db][?option=value&...]"
// (host defaults to localhost, port to 6379). Options: db, pool_size,
// min_idle_conns, max_retries, dial_timeout, read_timeout, write_timeout,
// pool_timeout (times as "250ms", "3s", "1m" or whole seconds). Errors carry
// the reason only; callers wrap them ("invalid redis url: %w").
Result<RedisOptions> ParseRedisURL(std::string_view url);

// The options for a configured address: an address longer than 8 characters
// that begins with "redis://" is parsed as a URL (password and db are then
// not applied; a bad URL gives "invalid redis url: %w", with the URL's
// password written as "***"); anything else is
// host:port with the given password and database.
Result<RedisOptions> RedisOptionsFor(std::string_view addr, std::string_view password, int64_t db);
// Whether RedisOptionsFor reads `addr` as a URL.
bool IsRedisURL(std::string_view addr);

// The options for a master found through `sentinel`, with the given
// password and database and the pool settings of RedisOptionsFor.
RedisOptions RedisSentinelOptionsFor(SentinelOptions sentinel, std::string_view password,
                                     int64_t db);

// A command's arguments, sent binary-safe.
using RedisArgs = std::vector<std::string>;

// A float argument: the shortest decimal that reads back to the same
// double, never with an exponent ("1.5", "90", "0.0001").
std::string FormatRedisFloat(double v);

struct ScanPage {
  uint64_t cursor = 0;  // 0 when the iteration is complete
  std::vector<std::string> keys;
};

// The page in a SCAN reply (for SCANs sent in a pipeline).
Result<ScanPage> ParseScanReply(const RedisReply& reply);

// Outcome of a pipeline: every reply in command order (error replies
// included), and the error of the first command that failed (or of the
// connection, in which case `replies` may be short).
struct PipelineResult {
  std::vector<RedisReply> replies;
  Status status;
};

class RedisClient {
 public:
  // Creates the pool and sends one PING. The client is unusable and not
  // returned when the PING fails.
  static Result<std::shared_ptr<RedisClient>> Connect(const RedisOptions& options);
  // Creates the pool without talking to the server.
  static std::shared_ptr<RedisClient> New(const RedisOptions& options);

  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Any command; a server error reply becomes an Error, a nil reply is a
  // RedisReply of kind kNil.
  Result<RedisReply> Do(const Context& ctx, const RedisArgs& args);

  Status Ping(const Context& ctx);
  // The value, or an ErrorKind::kRedisNil error for a missing key.
  Result<std::string> Get(const Context& ctx, std::string_view key);
  // One value per key, nullopt where the key is missing or not a string.
  Result<std::vector<std::optional<std::string>>> MGet(const Context& ctx,
                                                       const std::vector<std::string>& keys);
  // SET key value, with EX seconds when `expiry_seconds` > 0.
  Status Set(const Context& ctx, std::string_view key, std::string_view value,
             int64_t expiry_seconds = 0);
  Result<int64_t> Del(const Context& ctx, std::string_view key);
  // HSET key field value [field value ...], fields in the order given.
  Result<int64_t> HSet(const Context& ctx, std::string_view key,
                       const std::vector<std::pair<std::string, std::string>>& fields);
  // SCAN cursor MATCH pattern COUNT count.
  Result<ScanPage> Scan(const Context& ctx, uint64_t cursor, std::string_view match, int64_t count);

  // Sends all commands at once on one connection (no MULTI/EXEC) and reads
  // all replies. Each command takes effect on its own.
  PipelineResult Pipeline(const Context& ctx, const std::vector<RedisArgs>& commands);

  // Closes every connection; later calls fail with "redis: client is
  // closed". Connections leased at the moment are closed when returned.
  Status Close();

  const RedisOptions& options() const { return options_; }

  // The node new connections go to: the configured address, or the master
  // the sentinels named last (empty while it is being looked for).
  std::string current_addr() const;

  class Pool;

 private:
  friend class RedisStream;
  explicit RedisClient(const RedisOptions& options);

  // A RedisStream's connection: a pooled one that has answered a PING, on a
  // fresh one after a network failure (the client's retry rule).
  Result<redis_internal::Lease> HoldConnection(const Context& ctx);
  // Gives it back; a broken one is closed, and with `not_master` (or
  // broken) the node's other connections are dropped as after a failed call.
  void ReturnConnection(redis_internal::Lease lease, bool broken, bool not_master);

  RedisOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace dm
