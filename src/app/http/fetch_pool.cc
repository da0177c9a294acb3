/*
 * Runs fetches on a fixed set of threads fed from a bounded queue. Submit puts a dataset in both
 * waiting_ and active_; Work takes it from the queue, fetches it without the lock and only then
 * removes it from active_, so a dataset is not queued twice while it waits or runs. mu_ guards the
 * queue, the active set and the stopping flag.
 */
#include "app/http/fetch_pool.h"

#include <utility>

namespace dm {

FetchPool::FetchPool(const Context& ctx, size_t workers, size_t capacity, FetchFn fetch,
                     Hooks hooks)
    : FetchPool(Context::WithCancel(ctx), workers, capacity, std::move(fetch), std::move(hooks)) {}

FetchPool::FetchPool(std::pair<Context, CancelFunc> scope, size_t workers, size_t capacity,
                     FetchFn fetch, Hooks hooks)
    : fetch_(std::move(fetch)),
      hooks_(std::move(hooks)),
      capacity_(capacity),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)) {
  // With no worker, accepted datasets would wait forever.
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

FetchPool::~FetchPool() { Stop(); }

FetchPool::Submission FetchPool::Submit(const std::string& job,
                                        const std::vector<std::string>& datasets) {
  Submission out;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    out.outcome = Outcome::kStopped;
    return out;
  }
  std::set<std::string> seen;
  for (const std::string& d : datasets) {
    if (!seen.insert(d).second) continue;
    (active_.count(d) != 0 ? out.in_progress : out.accepted).push_back(d);
  }
  // All or nothing, counting waiting datasets but not running ones: with a capacity of 32 and 30
  // waiting, two new ones fit and three are refused together.
  if (waiting_.size() + out.accepted.size() > capacity_) {
    out.outcome = Outcome::kFull;
    out.accepted.clear();
    out.in_progress.clear();
    return out;
  }
  for (const std::string& d : out.accepted) {
    // Called with mu_ held, so the id exists before a worker can take the item; the hook must not
    // call Submit or Stop, which lock mu_ too.
    std::string id = hooks_.queued ? hooks_.queued(job, d) : std::string();
    out.ids.push_back(id);
    waiting_.push_back(Item{job, d, std::move(id)});
    active_.insert(d);
  }
  ready_.notify_all();
  return out;
}

void FetchPool::Stop() {
  std::deque<Item> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    // Only the waiting names are released here; a running one stays active until its worker
    // finishes.
    for (const Item& item : waiting_) active_.erase(item.dataset);
    dropped.swap(waiting_);
  }
  if (hooks_.dropped) {
    for (const Item& item : dropped) hooks_.dropped(item.id);
  }
  // Cancelled before the joins, which wait for the running fetches to return.
  cancel_();
  ready_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  workers_.clear();
}

void FetchPool::Work() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Checked before the queue, so no new fetch starts once stopping.
      if (stopping_) return;
      item = std::move(waiting_.front());
      waiting_.pop_front();
    }
    (void)fetch_(ctx_, item.job, item.dataset, item.id);
    std::lock_guard<std::mutex> lock(mu_);
    // Whatever the fetch returned, its dataset can be submitted again from here on.
    active_.erase(item.dataset);
  }
}

}  // namespace dm
