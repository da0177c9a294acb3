// FetchPool runs the dataset fetches asked for over HTTP on a fixed number
// of worker threads, behind a bounded queue of waiting datasets. A dataset
// is fetched at most once at a time: while a fetch for a name waits or
// runs, asking for the name again starts nothing. All members are safe
// from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace dm {

class FetchPool {
 public:
  // Runs one fetch; `ctx` ends when the pool stops. `id` is the one the
  // queued hook gave the fetch ("" without hooks).
  using FetchFn = std::function<Status(const Context& ctx, const std::string& job,
                                       const std::string& dataset, const std::string& id)>;

  // What the pool tells its owner besides running the fetches.
  struct Hooks {
    // A dataset was queued: returns the id of its fetch. Runs under the
    // pool's lock, so it must be quick and must not call the pool.
    std::function<std::string(const std::string& job, const std::string& dataset)> queued;
    // A queued fetch was dropped by Stop before it ran (outside the lock).
    std::function<void(const std::string& id)> dropped;
  };

  // `ctx` is the parent of every fetch's context. `capacity` is the number
  // of datasets that may wait for a worker.
  FetchPool(const Context& ctx, size_t workers, size_t capacity, FetchFn fetch,
            Hooks hooks = {});
  ~FetchPool();  // Stop()
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  enum class Outcome { kAccepted, kFull, kStopped };
  struct Submission {
    Outcome outcome = Outcome::kAccepted;
    std::vector<std::string> accepted;     // queued now, in the order asked
    std::vector<std::string> ids;          // the fetch id of each accepted one
    std::vector<std::string> in_progress;  // already waiting or running
  };
  // Queues every dataset not already waiting or running, all or none: when
  // the queue has no room for all of them, nothing is queued (kFull).
  // A name given twice counts once.
  Submission Submit(const std::string& job, const std::vector<std::string>& datasets);

  // Refuses new work, drops the datasets still waiting (telling the
  // dropped hook), ends the contexts of the running fetches and waits for
  // them to return. Idempotent.
  void Stop();

 private:
  struct Item {
    std::string job;
    std::string dataset;
    std::string id;
  };
  FetchPool(std::pair<Context, CancelFunc> scope, size_t workers, size_t capacity, FetchFn fetch,
            Hooks hooks);
  void Work();

  FetchFn fetch_;
  Hooks hooks_;
  const size_t capacity_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Item> waiting_;
  std::set<std::string> active_;  // waiting or running
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace dm
