// Context carries cancellation and a deadline across API boundaries. A
// context ends once, either because it (or an ancestor) was cancelled or
// because its deadline passed; Err() then says which. Children end with
// their parent. Contexts are cheap handles to shared state and are safe to
// use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace dm {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using CancelFunc = std::function<void()>;

class ContextCallback;

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The child's deadline is the earlier of `deadline` and the parent's.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     SteadyTime deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    Duration timeout);
  // A child carrying one request-scoped value; it ends with its parent.
  static Context WithValue(const Context& parent, std::string key,
                           std::string value);

  // True once the context has ended.
  bool Done() const;
  // CancelledError() or DeadlineExceededError() once ended, else nullopt.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // The nearest value stored under `key` on this context or an ancestor.
  std::optional<std::string> Value(std::string_view key) const;

  // Block until the context ends; the timed forms return true when it ended
  // and false when the time ran out first.
  void Wait() const;
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(SteadyTime until) const;

  // Runs `fn` once when the context ends, on the thread that ends it (or at
  // once on this thread if it has already ended). Destroying the returned
  // handle unregisters `fn` and waits for a run already in progress.
  [[nodiscard]] ContextCallback OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend class ContextCallback;
};

class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&& other) noexcept;
  ContextCallback& operator=(ContextCallback&& other) noexcept;
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;
  ~ContextCallback();

  // Unregisters now (same as destruction).
  void Reset();

 private:
  friend class Context;
  ContextCallback(std::shared_ptr<Context::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace dm
