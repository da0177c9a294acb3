// TransferProgress shows one live line per running dataset copy on a
// terminal: bytes copied of the total, rate and time left, measured from
// the size of each copy's staging directory on the ML server once a
// second. A copy's end clears the lines before its fetch writes its
// records; the others come back at the next tick. Transfer events may
// come from several fetch threads at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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
  struct Copy {
    TransferEvent event;
    std::optional<std::pair<std::chrono::steady_clock::time_point, int64_t>> first;
    std::string line;
  };
  void OnEvent(const TransferEvent& event);
  void Run(const Context& ctx);
  // Removes the lines drawn (mu_ held).
  void ClearLocked();

  DataManager& manager_;
  std::FILE* out_;
  std::mutex mu_;
  std::map<std::string, Copy> copies_;  // by staging path
  int drawn_ = 0;                       // lines on the terminal
  CancelFunc cancel_;
  std::thread worker_;
};

// "name: 1.50 GiB / 3.00 GiB (50%)  12.0 MiB/s  ETA 2:08"; rate and time
// left are left out until a rate is known.
std::string FormatProgressLine(const std::string& dataset, int64_t done, int64_t total,
                               double bytes_per_second);

}  // namespace dm
