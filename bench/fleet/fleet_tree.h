// The peer mode's pieces besides the fetches: the ML hosts' links shaped
// like the NAS's, and the baseline a plain doubling tree of `rsync -a`
// over ssh between the namespaces gives: host 0 pulls the dataset from
// the NAS, then in round k each of the 2^(k-1) hosts that hold it serves
// one that does not (the receiver pulls), each round waiting for its
// slowest copy.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fleet.h"
#include "fleet_fetches.h"

namespace dm::fleet_bench {

// Shapes the sending side of every ML host's link to `mbit` (tc tbf).
Status ShapeHostLinks(Fleet& fleet, int mbit);

// The tree's figures as a round's: per host the wait to the start of the
// copy it received and to its end; the NAS bytes; every copy compared.
RoundFigures PlainTree(Fleet& fleet, const std::string& dataset, std::chrono::seconds bound);
// The duration of each round of the last PlainTree, the NAS copy first.
const std::vector<double>& LastTreeRounds();

// YAML for ML host i's data_manager to pull from its peers.
std::string PeerConfig(const Fleet& fleet, int i);

}  // namespace dm::fleet_bench
