// TransferProgress shows one live line on a terminal while a dataset copy
// runs: bytes copied of the total, rate and time left, measured from the
// size of the copy's staging directory on the ML server once a second. The
// line is cleared when the copy ends, before the fetch writes its records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "core/data_manager.h"

namespace dm {

class TransferProgress {
 public:
  // Observes `manager`'s transfers until destroyed; writes to `out`.
  TransferProgress(DataManager& manager, std::FILE* out);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

 private:
  void OnEvent(const TransferEvent& event);
  void Stop();
  void Run(const Context& ctx, TransferEvent event);

  DataManager& manager_;
  std::FILE* out_;
  std::thread worker_;
  CancelFunc cancel_;
};

// "name: 1.50 GiB / 3.00 GiB (50%)  12.0 MiB/s  ETA 2:08"; rate and time
// left are left out until a rate is known.
std::string FormatProgressLine(const std::string& dataset, int64_t done, int64_t total,
                               double bytes_per_second);

}  // namespace dm
