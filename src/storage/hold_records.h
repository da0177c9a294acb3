// How holds are kept in Redis. Each ML host has its own sorted set per
// dataset, "ml:holds:<host-id>:<dataset>": members are job names, scores
// the Unix time (seconds, to the millisecond) at which each hold ends, so
// a hold on one host never pins the dataset of the same name on another.
// The sets of the previous release, "ml:dataset:holders:<dataset>" (one
// for all hosts, inside the dataset records' prefix), are still read: the
// first read or write of a dataset's holds on a host moves their members
// into that host's set (a job held in both keeps the later end) and
// deletes the old set, atomically, in the same script.
// Pure functions and one immutable script: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace dm {

// A job that uses a dataset, when its hold ends, and the "status" field of
// the job's status hash "ml:status:<job>" read with the hold (empty when
// there is none, or when it was not asked for).
struct DatasetHolder {
  std::string job;
  Time expiry{};
  std::string job_status;
};

std::string HoldsKey(std::string_view host_id, std::string_view dataset);  // ml:holds:<host>:<ds>
std::string LegacyHoldersKey(std::string_view dataset);  // ml:dataset:holders:<ds>

// A hold's end as a sorted-set score, and back.
std::string HoldScore(Time t);
Time TimeOfHoldScore(std::string_view score);

// The script behind ReadHoldsCommand; give it to PipelineWithScripts.
const RedisScript& HoldsScript();

// Moves the legacy holders of `dataset` into the host's set, then returns
// the holds that end after `now`, soonest first, each with its job's status
// when `with_status`. Decode the reply with DecodeHolds(reply, with_status).
RedisArgs ReadHoldsCommand(std::string_view host_id, std::string_view dataset, Time now,
                           bool with_status);
Result<std::vector<DatasetHolder>> DecodeHolds(const RedisReply& reply, bool with_status);

}  // namespace dm
