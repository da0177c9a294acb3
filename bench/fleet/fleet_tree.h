// The peer mode's baseline: a plain doubling tree of `rsync -a` over ssh
// between the fleet's namespaces, with each host's own ssh set-up (the
// fixture's RSYNC_RSH for it). Host 0 pulls the dataset from the NAS, then
// in round k each of the 2^(k-1) hosts that hold it serves one that does
// not (the receiver pulls), each round waiting for its slowest copy.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fleet.h"
#include "fleet_fetches.h"

namespace dm::fleet_bench {

// The tree's figures as a round's: per host the wait to the start of the
// copy it received and to its end; the NAS bytes; every copy compared.
RoundFigures PlainTree(Fleet& fleet, const std::string& dataset, std::chrono::seconds bound);
// The duration of each round of the last PlainTree, the NAS copy first.
const std::vector<double>& LastTreeRounds();

}  // namespace dm::fleet_bench
