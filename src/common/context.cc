/*
 * Implements contexts as a tree of shared states, each guarded by its own mutex. Cancelling, a
 * passed deadline and a parent's end all go through End, which marks the state once, wakes
 * waiters, runs callbacks and then ends the children. Deadlines are noticed by a background timer
 * thread, and also by callers of Done, Err, OnDone and the waits, whichever comes first. No
 * state's mutex is held while a callback runs or another state is ended.
 */
#include "common/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/context_deadlines.h"

namespace dm {

// Children are weak and the parent is strong: a child keeps its ancestors alive, but a parent
// neither keeps its children alive nor forms a cycle with them. `parent`, `value` and `deadline`
// are set before the context is handed out and do not change afterwards.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids of callbacks End has taken but not finished, including those still waiting their turn.
  // Reset waits on this set.
  std::set<uint64_t> running;
  std::thread::id running_thread;
  uint64_t next_id = 1;
  // Values are looked up through the parent chain.
  std::shared_ptr<State> parent;
  std::optional<std::pair<std::string, std::string>> value;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

// The first caller wins: later calls return at `done`, so the recorded error never changes.
// Callbacks and children are swapped out under the lock and handled after it is released, which
// lets a callback use this same context without deadlocking.
void End(const StatePtr& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
    for (auto& [id, fn] : callbacks) s->running.insert(id);
    s->running_thread = std::this_thread::get_id();
  }
  // Waiters wake before the callbacks run, so a return from Wait does not mean the callbacks have
  // finished.
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) {
    fn();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->running.erase(id);
    }
    // Wakes a Reset waiting for this id. The condition variable is shared with the waits for the
    // end, so notify_all is needed to reach the right thread.
    s->cv.notify_all();
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) End(child, err);
  }
}

// One process-wide thread ends contexts whose deadline has passed. It is
// never joined: it lives as long as the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed, because the detached thread may still be using it while the process exits.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(SteadyTime when, const StatePtr& state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A context dropped long before its deadline (a fetch's 30 minutes)
      // leaves its entry, and the entry's weak reference keeps the
      // context's memory: every time the entries have doubled since the
      // last sweep, the ones whose context is gone are swept, so they stay
      // within twice the live ones (and at least kSweepFloor).
      if (pending_.size() >= sweep_at_) {
        std::erase_if(pending_, [](const auto& e) { return e.second.expired(); });
        // With 50 entries left the next sweep comes at 100; with 10 left it stays at 64.
        sweep_at_ = std::max(kSweepFloor, 2 * pending_.size());
      }
      pending_.emplace(when, state);
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    // The new entry may be due before the one the thread is sleeping on, so the thread must look
    // again.
    cv_.notify_one();
  }

  size_t Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size();
  }

 private:
  // Each wake-up starts the loop over, so spurious wake-ups and newly added earlier deadlines need
  // no special case.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // A copy: wait_until reads the time again after waking, and an Add
        // that sweeps dropped contexts may erase this entry meanwhile.
        const SteadyTime when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second;
      pending_.erase(first);
      // End may run callbacks that create contexts with deadlines, and Add would then lock `mu_`
      // on this same thread.
      lock.unlock();
      if (auto s = weak.lock()) End(s, DeadlineExceededError());
      lock.lock();
    }
  }

  static constexpr size_t kSweepFloor = 64;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> pending_;
  size_t sweep_at_ = kSweepFloor;
  bool started_ = false;
};

// Ends `s` when its deadline has passed, for callers that look before the
// timer thread got there.
void CheckDeadline(const StatePtr& s) {
  std::optional<SteadyTime> deadline;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return;
    deadline = s->deadline;
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    End(s, DeadlineExceededError());
  }
}

// Links a new state under `parent` with the earlier of the two deadlines; a parent due in 20 ms
// caps a child asking for an hour. The done check and the insertion share one lock, so a parent
// ending at the same moment either finds the child in its list or is seen here as ended.
StatePtr NewChild(const StatePtr& parent, std::optional<SteadyTime> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  std::optional<Error> parent_err;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
    child->deadline = deadline;
    if (parent->done) {
      parent_err = parent->err;
    } else {
      auto& kids = parent->children;
      // Prunes dropped children only when the vector is full and about to grow, so the scan does
      // not run on every insertion.
      if (kids.size() >= 64 && kids.size() == kids.capacity()) {
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [](const auto& w) { return w.expired(); }),
                   kids.end());
      }
      kids.push_back(child);
    }
  }
  if (parent_err) {
    End(child, *parent_err);
  } else if (deadline) {
    DeadlineTimer::Get().Add(*deadline, child);
  }
  return child;
}

// Holds the state weakly, so keeping the function does not keep the context alive. Calling it
// again, or after the context is gone, does nothing.
CancelFunc MakeCancel(const StatePtr& s) {
  std::weak_ptr<Context::State> weak = s;
  return [weak] {
    if (auto state = weak.lock()) End(state, CancelledError());
  };
}

}  // namespace

size_t ContextDeadlinesWaiting() { return DeadlineTimer::Get().Waiting(); }

Context Context::Background() {
  static const StatePtr root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_, std::nullopt);
  return {Context(child), MakeCancel(child)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     SteadyTime deadline) {
  auto child = NewChild(parent.state_, deadline);
  return {Context(child), MakeCancel(child)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key,
                           std::string value) {
  auto child = NewChild(parent.state_, std::nullopt);
  child->value.emplace(std::move(key), std::move(value));
  return Context(child);
}

bool Context::Done() const {
  CheckDeadline(state_);
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  CheckDeadline(state_);
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

std::optional<std::string> Context::Value(std::string_view key) const {
  // Needs no lock, since links and values are fixed once a context is handed out. Each state owns
  // its parent, so the raw pointers stay valid during the walk.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value && s->value->first == key) return s->value->second;
  }
  return std::nullopt;
}

void Context::Wait() const {
  // A false result only means that a day passed without the context ending, so the wait starts
  // again.
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(Duration timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool Context::WaitUntil(SteadyTime until) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    if (state_->done) return true;
    SteadyTime limit = until;
    // Waking at the context's own deadline avoids depending on the timer thread: with a deadline
    // 50 ms away, WaitFor(5s) wakes after 50 ms and ends the context itself.
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (std::chrono::steady_clock::now() >= limit) break;
    state_->cv.wait_until(lock, limit);
  }
  if (state_->done) return true;
  bool expired = state_->deadline &&
                 std::chrono::steady_clock::now() >= *state_->deadline;
  // End locks the same mutex, so it has to be released first.
  lock.unlock();
  if (expired) {
    End(state_, DeadlineExceededError());
    return true;
  }
  return false;
}

// Checking `done` and registering happen under one lock, so an end on another thread either takes
// `fn` or is seen here. `fn` is then called with the lock released and may use this context.
ContextCallback Context::OnDone(std::function<void()> fn) const {
  CheckDeadline(state_);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return ContextCallback(state_, id);
    }
  }
  fn();
  return ContextCallback();
}

ContextCallback::ContextCallback(ContextCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    // Drops the callback already held, which may block until its run finishes.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

ContextCallback::~ContextCallback() { Reset(); }

// If the context has not ended, erasing the entry is enough to stop the callback. If End already
// took it, the erase finds nothing and the wait lasts until the callback has returned, so whatever
// it captured can then be destroyed.
void ContextCallback::Reset() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id_);
  // A callback that resets its own handle runs on this recorded thread, and waiting there would
  // mean waiting for itself.
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running.count(id_) == 0; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace dm
