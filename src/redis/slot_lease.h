// SlotLease is one of a fixed number of slots shared in Redis by many
// processes on many hosts: at most `capacity` holders at once, granted
// first come, first served. A holder keeps its slot by renewing it within
// the lease; a waiter keeps its place in the queue the same way. A holder or
// a waiter that stops calling (killed, cut off) is dropped once its lease
// runs out, so its slot or place frees itself.
//
// Every take, renewal and wait step is one script that the server runs
// atomically, timed by the server's own clock; no two clients ever hold
// more than `capacity` slots between them. Keys, all under
// "ml:slots:<name>:" and expiring four leases after the last call:
//   holders  sorted set: token -> end of its lease (ms, server clock)
//   queue    sorted set: token -> ticket (arrival order)
//   waiters  sorted set: token -> end of its place in the queue (ms)
//   ticket   counter handing out the tickets
// A SlotLease is used by one thread at a time; distinct objects (distinct
// tokens) may be used from any number of threads and processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"

namespace dm {

class RedisClient;

struct SlotTurn {
  bool held = false;
  // Waiting: 1 for the first in the queue.
  int64_t position = 0;
  // Holders once the call was done, this one included.
  int64_t holders = 0;
};

class SlotLease {
 public:
  // `token` names this holder; it must be unique among the slots' users.
  SlotLease(std::shared_ptr<RedisClient> client, std::string name, int64_t capacity,
            std::chrono::milliseconds lease, std::string token);

  // Takes the slot when this caller is first in line and one is free,
  // else joins (or keeps its place in) the queue. When already held it
  // renews the lease.
  Result<SlotTurn> TakeOrWait(const Context& ctx);
  // Renews a held slot. A slot whose lease ran out is taken again only
  // when one is free and nobody waits; else held is false and the caller
  // does not join the queue.
  Result<SlotTurn> Renew(const Context& ctx);
  // Gives up the slot or the place in the queue.
  Status Release(const Context& ctx);

  const std::string& name() const { return name_; }
  const std::string& token() const { return token_; }
  std::chrono::milliseconds lease() const { return lease_; }

 private:
  Result<SlotTurn> Step(const Context& ctx, const char* mode);

  std::shared_ptr<RedisClient> client_;
  std::string name_;
  int64_t capacity_;
  std::chrono::milliseconds lease_;
  std::string token_;
};

// "ml:slots:<name>:<part>".
std::string SlotKey(const std::string& name, const char* part);

}  // namespace dm
