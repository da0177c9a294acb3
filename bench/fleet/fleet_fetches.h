// One round of the fleet benchmark: every ML host of a fleet runs the built
// data_manager's `fetch` of one dataset at once (each in its namespace,
// with its own configuration and HOME), and the round's figures are read
// from the outside: the wall time, what the NAS link sent, the most copies
// the NAS served at once (sampled), and per host the wait from its fetch's
// start to its first "transferring dataset" record and to its exit, and
// where its copy came from.
//
// Bounded: a fetch still running at `bound` is killed. Stop() (from any
// thread) kills the fetches of the round in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fleet.h"

namespace dm::fleet_bench {

struct HostFigures {
  int status = -1;
  double to_copy_s = -1;  // fetch start to its first "transferring dataset"
  double to_end_s = -1;   // fetch start to its exit
  double copy_s = -1;     // its first "transferring dataset" to "transfer complete"
  std::string source;     // of its "transfer complete": "nas" or a host id
  std::chrono::system_clock::time_point copy_start, copy_end;  // those records' times
  bool identical = false;
};

struct RoundFigures {
  double wall_s = 0;
  int64_t nas_bytes = 0;
  int64_t host_bytes = 0;  // what the ML hosts' links sent, all together
  int most_copies_at_nas = 0;
  std::vector<HostFigures> hosts;
  std::string first_error;  // a failed fetch's stderr, cut short
};

// A program run by RunAtOnce (argv[0] is the program) and what became
// of it.
struct Command {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
};
struct Finished {
  int status = -1;  // -1: not started, or killed at the bound
  std::chrono::system_clock::time_point started, ended;
  std::string err;
};

// Starts every command at once and waits for them all (each killed at
// `bound`), sampling the copies at the NAS meanwhile into `*most_at_nas`.
std::vector<Finished> RunAtOnce(Fleet& fleet, const std::vector<Command>& commands,
                                std::chrono::seconds bound, int* most_at_nas);

// Runs `data_manager fetch` on every host, each with `configs[i]`.
RoundFigures FetchEverywhere(Fleet& fleet, const std::string& binary,
                             const std::vector<std::string>& configs, const std::string& dataset,
                             std::chrono::seconds bound);

// With a cap of `cap` copies at once, the time each slot stood between two
// copies: from a "transfer complete" to the start of the copy that took
// its slot (the copy that started `cap` places later), in seconds.
std::vector<double> HandoverGaps(const RoundFigures& round, int cap);

// Kills the fetches of the round in progress; later rounds start none.
void Stop();
bool Stopped();

// Bytes the NAS link and the ML hosts' links (all together) have sent so
// far; -1 when unreadable.
struct LinkBytes {
  int64_t nas = -1, hosts = -1;
};
LinkBytes SentBytes(const Fleet& fleet);
// `after` - `before`, field by field (-1 when either is unknown).
LinkBytes Sent(const LinkBytes& before, const LinkBytes& after);

// Removes every host's copy, staging and locks, and empties the Redis, so
// the next round starts from the same state.
void ResetFleet(Fleet& fleet);

// Whether ML host i's copy of `dataset` equals the NAS's, byte for byte.
bool SameAsNas(const Fleet& fleet, int i, const std::string& dataset);

}  // namespace dm::fleet_bench
