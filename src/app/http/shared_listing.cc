/*
 * One caller at a time runs the listing with the mutex released, while the others sleep on the
 * condition variable and check freshness again on waking.
 */
#include "app/http/shared_listing.h"

#include <utility>

namespace dm {

SharedListing::SharedListing(std::function<Answer()> list, std::chrono::milliseconds reuse)
    : list_(std::move(list)), reuse_(reuse) {}

bool SharedListing::Fresh(std::chrono::steady_clock::time_point now) const {
  return cached_ && cached_generation_ == generation_ && now - cached_at_ < reuse_;
}

SharedListing::Answer SharedListing::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (Fresh(std::chrono::steady_clock::now())) return *cached_;
    if (!running_) break;
    done_.wait(lock);
  }
  running_ = true;
  // Taken before the listing starts: an Invalidate during the run raises generation_, so the
  // stored answer no longer matches and the next check lists again.
  const uint64_t generation = generation_;
  lock.unlock();
  Answer answer;
  try {
    answer = list_();
  } catch (...) {
    // Waiters must be woken on failure too, or they would sleep on with nobody running; one of
    // them then lists itself.
    lock.lock();
    running_ = false;
    done_.notify_all();
    throw;
  }
  lock.lock();
  running_ = false;
  cached_ = answer;
  cached_generation_ = generation;
  cached_at_ = std::chrono::steady_clock::now();
  done_.notify_all();
  return answer;
}

void SharedListing::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
}

}  // namespace dm
