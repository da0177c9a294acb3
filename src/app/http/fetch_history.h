// The last fetches the host's page lists, from two kinds of record that
// outlive the daemon: its own fetch records (fetch_tracker.h; in memory
// and, through the host's index, in Redis) and the transfer records
// ("ml:data:transfer:<name>", dataset_store.h) that every copy leaves,
// a fetch from the command line included. A transfer record names no
// host and the next copy of the same name on any host overwrites it, so
// one is shown only for a dataset this host has or is copying, never when
// its source is this host (a peer copying from it), and never when one of
// this daemon's fetch records covers it (the copy started while that
// fetch ran). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/http/fetch_tracker.h"
#include "app/http/status_view.h"
#include "core/data_manager.h"
#include "storage/dataset_store.h"

namespace dm {

struct NamedTransfer {
  std::string dataset;
  TransferFields fields;
};

// The datasets whose transfer records may hold one of the last `n`
// fetches: the partial copies, then the 2n listed ones accessed last.
std::vector<std::string> TransferCandidates(const std::vector<DatasetEntry>& entries,
                                            const std::vector<PartialCopy>& copies, size_t n);

// The latest `n` rows, most recent start first (a record not yet started
// counts by its queueing time).
std::vector<StatusFetch> LastFetches(const std::vector<FetchRecord>& api,
                                     const std::vector<NamedTransfer>& transfers,
                                     const std::string& host, int64_t now, size_t n);

}  // namespace dm
