// SharedListing stands between GET /v1/datasets and the listing of the ML
// data directory (a few commands on the ML server): requests that come
// while a listing runs wait for it and share its answer, and an answer
// stands for the requests of the next kListingReuse, unless Invalidate
// was called meanwhile (a fetch or a cleanup through the API ended), when
// the next request lists again. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dm {

inline constexpr std::chrono::milliseconds kListingReuse{1000};

class SharedListing {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  explicit SharedListing(std::function<Answer()> list,
                         std::chrono::milliseconds reuse = kListingReuse);

  Answer Get();
  void Invalidate();

 private:
  bool Fresh(std::chrono::steady_clock::time_point now) const;

  const std::function<Answer()> list_;
  const std::chrono::milliseconds reuse_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t generation_ = 0;  // Invalidate calls
  std::optional<Answer> cached_;
  uint64_t cached_generation_ = 0;
  std::chrono::steady_clock::time_point cached_at_;
};

}  // namespace dm
