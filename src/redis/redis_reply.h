// RedisReply is one reply of the Redis server, copied out of hiredis so no
// library type leaves src/redis. Server error replies ("WRONGTYPE ...") are
// replies of kind kError; the client turns them into Errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dm {

struct RedisReply {
  enum class Kind { kNil, kString, kStatus, kInteger, kArray, kError };

  Kind kind = Kind::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<RedisReply> elements;  // kArray

  bool is_nil() const { return kind == Kind::kNil; }
  bool is_error() const { return kind == Kind::kError; }
};

}  // namespace dm
