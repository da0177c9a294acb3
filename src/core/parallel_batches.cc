/*
 * Spreads batches over threads through one shared atomic counter: each thread takes the next index
 * when it finishes one, so a slow batch does not hold up the rest.
 */
#include "core/parallel_batches.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace dm {

void ForEachBatch(size_t count, size_t parallel, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) fn(i);
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the caller's thread is a worker too; a `parallel` of 0 or 1 starts no
  // helper.
  for (size_t t = 1; t < std::min(parallel, count); ++t) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
}

}  // namespace dm
