/*
 * Builds the single script call that reads a dataset's holds on a host and turns its flat reply
 * back into records. ReadHoldsCommand passes keys and arguments in the order the script indexes
 * them, and DecodeHolds must get the same with_status, because that flag sets how many reply
 * elements make up one hold. HoldScore and TimeOfHoldScore convert the end times both ways, to the
 * millisecond.
 */
#include "storage/hold_records.h"

#include <cmath>
#include <cstdlib>

#include "common/printf.h"

namespace dm {

namespace {

// KEYS[1] the host's set, KEYS[2] the legacy set; ARGV[1] the lowest live
// score (exclusive), ARGV[2] the status key prefix, or "" for no statuses.
constexpr const char* kHoldsSource = R"lua(
local legacy = redis.call('ZRANGE', KEYS[2], 0, -1, 'WITHSCORES')
for i = 1, #legacy, 2 do
  local have = redis.call('ZSCORE', KEYS[1], legacy[i])
  if not have or tonumber(have) < tonumber(legacy[i + 1]) then
    redis.call('ZADD', KEYS[1], legacy[i + 1], legacy[i])
  end
end
if #legacy > 0 then redis.call('DEL', KEYS[2]) end
local live = redis.call('ZRANGEBYSCORE', KEYS[1], ARGV[1], '+inf', 'WITHSCORES')
if ARGV[2] == '' then return live end
local out = {}
for i = 1, #live, 2 do
  local status = redis.pcall('HGET', ARGV[2] .. live[i], 'status')
  if type(status) ~= 'string' then status = '' end
  out[#out + 1] = live[i]
  out[#out + 1] = live[i + 1]
  out[#out + 1] = status
end
return out
)lua";

constexpr std::string_view kJobStatusPrefix = "ml:status:";

}  // namespace

std::string HoldsKey(std::string_view host_id, std::string_view dataset) {
  return Sprintf("ml:holds:%s:%s", host_id, dataset);
}

std::string LegacyHoldersKey(std::string_view dataset) {
  return "ml:dataset:holders:" + std::string(dataset);
}

// Nanoseconds below a millisecond are cut off, not rounded: 10 s and 1,999,999 ns becomes 10001
// ms, so the score is 10.001.
std::string HoldScore(Time t) {
  const int64_t ms = t.UnixSeconds() * 1000 + t.Nanos() / 1000000;
  return FormatRedisFloat(static_cast<double>(ms) / 1000.0);
}

// Rounding undoes the binary error of the decimal score: if 10.001 * 1000 lands just under 10001,
// plain truncation would lose a millisecond.
Time TimeOfHoldScore(std::string_view score) {
  const double seconds = std::strtod(std::string(score).c_str(), nullptr);
  const int64_t ms = std::llround(seconds * 1000.0);
  return Time::FromUnix(ms / 1000, (ms % 1000) * 1000000);
}

const RedisScript& HoldsScript() {
  static const RedisScript* const script = new RedisScript(kHoldsSource);
  return *script;
}

RedisArgs ReadHoldsCommand(std::string_view host_id, std::string_view dataset, Time now,
                           bool with_status) {
  // The "(" makes the lower bound exclusive, so a hold whose score equals now's is already over
  // and is not returned.
  return HoldsScript().Command(
      {HoldsKey(host_id, dataset), LegacyHoldersKey(dataset)},
      {"(" + HoldScore(now), with_status ? std::string(kJobStatusPrefix) : std::string()});
}

Result<std::vector<DatasetHolder>> DecodeHolds(const RedisReply& r, bool with_status) {
  if (r.is_error()) return Errorf("failed to get dataset holders: %w", Error(r.str));
  // The size check can't catch every mismatch of the flag: six elements pass both as two holds
  // with a status and as three without.
  const size_t step = with_status ? 3 : 2;
  if (r.kind != RedisReply::Kind::kArray || r.elements.size() % step != 0) {
    return Error("failed to get dataset holders: unexpected reply");
  }
  std::vector<DatasetHolder> holders;
  for (size_t i = 0; i + step <= r.elements.size(); i += step) {
    holders.push_back({r.elements[i].str, TimeOfHoldScore(r.elements[i + 1].str),
                       with_status ? r.elements[i + 2].str : std::string()});
  }
  return holders;
}

}  // namespace dm
