/*
 * Stores usage samples as short texts in a capped Redis list and reads them back. Append writes
 * the format that ParseSample takes apart, so the two must change together.
 */
#include "storage/usage_series.h"

#include <charconv>

#include "redis/redis_client.h"

namespace dm {
namespace {

// Splits at the first blank and requires both parts to be whole numbers: "60 42" parses, while "60
// 42" and "60 42x" don't. On false, out may already hold the time, so callers must discard it.
bool ParseSample(std::string_view text, UsageSample& out) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  auto number = [](std::string_view s, int64_t& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  return number(text.substr(0, blank), out.at) && number(text.substr(blank + 1), out.used_bytes) &&
         out.used_bytes >= 0;
}

}  // namespace

std::string UsageSeriesKey(std::string_view host) { return "ml:usage:" + std::string(host); }

UsageSeries::UsageSeries(std::shared_ptr<RedisClient> client, std::string host)
    : client_(std::move(client)), key_(UsageSeriesKey(host)) {}

Status UsageSeries::Append(const Context& ctx, const UsageSample& sample) {
  if (client_ == nullptr) return OkStatus();
  const std::string value = std::to_string(sample.at) + " " + std::to_string(sample.used_bytes);
  // Negative indexes count from the tail, so LTRIM -1500 -1 keeps the newest 1500 entries and
  // drops older ones from the head.
  PipelineResult r = client_->Pipeline(
      ctx, {{"RPUSH", key_, value}, {"LTRIM", key_, "-" + std::to_string(kUsageSamples), "-1"}});
  return r.status;
}

Result<std::vector<UsageSample>> UsageSeries::Read(const Context& ctx) const {
  std::vector<UsageSample> out;
  if (client_ == nullptr) return out;
  Result<RedisReply> r = client_->Do(ctx, {"LRANGE", key_, "0", "-1"});
  if (!r.ok()) return r.error();
  for (const RedisReply& e : r->elements) {
    UsageSample s;
    if (e.kind == RedisReply::Kind::kString && ParseSample(e.str, s)) out.push_back(s);
  }
  return out;
}

}  // namespace dm
