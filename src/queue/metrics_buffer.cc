/*
 * A single background thread collects posted metric values and writes them to Redis once per
 * period. Post puts events in a bounded queue, Run moves them into an aggregate that only its
 * thread touches, and Flush writes that out job by job. The queue and the three state flags are
 * shared under mu_, and one condition variable signals both new events and state changes.
 */
#include "queue/metrics_buffer.h"

#include <algorithm>
#include <chrono>

#include "redis/redis_client.h"

namespace dm {

MetricsBuffer::MetricsBuffer(std::shared_ptr<RedisClient> client, Context ctx, Duration flush_every,
                             const Clock* clock)
    : client_(std::move(client)), ctx_(std::move(ctx)), flush_every_(flush_every), clock_(clock) {}

MetricsBuffer::~MetricsBuffer() {
  CloseEvents();
  // Not joinable if Start was never called.
  if (thread_.joinable()) thread_.join();
}

void MetricsBuffer::Start() {
  thread_ = std::thread([this] { Run(); });
}

bool MetricsBuffer::Post(MetricEvent event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // done_ is tested too, because a cancelled context ends the thread without setting
    // events_closed_.
    if (events_closed_ || done_ || events_.size() >= kCapacity) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

void MetricsBuffer::CloseEvents() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_closed_ = true;
  }
  cv_.notify_all();
}

size_t MetricsBuffer::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

void MetricsBuffer::WaitDone() {
  std::unique_lock<std::mutex> lock(mu_);
  // Only Run sets done_, so without Start this never returns.
  cv_.wait(lock, [&] { return done_; });
}

void MetricsBuffer::Run() {
  // Registered before this thread takes mu_, since the callback locks it as well.
  ContextCallback on_cancel = ctx_.OnDone([this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  });
  Aggregate agg;
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start + flush_every_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait_until(lock, next_tick, [&] {
      return cancelled_ || events_closed_ || !events_.empty() ||
             std::chrono::steady_clock::now() >= next_tick;
    });
    // Tested before the queue, so an ending thread goes straight to the final flush.
    if (cancelled_ || events_closed_) break;
    if (!events_.empty()) {
      MetricEvent e = std::move(events_.front());
      events_.pop_front();
      auto job = std::find_if(agg.begin(), agg.end(),
                              [&](const auto& j) { return j.first == e.job_name; });
      if (job == agg.end()) {
        agg.emplace_back(e.job_name, JobMetrics{});
        job = agg.end() - 1;
      }
      auto m = std::find_if(job->second.begin(), job->second.end(),
                            [&](const auto& kv) { return kv.first == e.metric; });
      if (m == job->second.end()) {
        job->second.emplace_back(std::move(e.metric), e.value);
      } else {
        m->second = e.value;
      }
      // Waiting events are taken in before a due tick is handled.
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      // Released during the Redis writes so that Post is not held up; agg needs no lock.
      lock.unlock();
      Flush(agg);
      lock.lock();
      // Ticks missed while flushing collapse into one that is due at once.
      next_tick += flush_every_;
      // With a 10 s period, a flush begun at 10 and finished at 35 moves the next tick from 20 to
      // 35.
      if (next_tick < std::chrono::steady_clock::now())
        next_tick = std::chrono::steady_clock::now();
    }
  }
  lock.unlock();
  Flush(agg);
  on_cancel.Reset();
  lock.lock();
  done_ = true;
  lock.unlock();
  cv_.notify_all();
}

void MetricsBuffer::Flush(Aggregate& agg) {
  for (auto it = agg.begin(); it != agg.end();) {
    if (WriteMetrics(it->first, it->second).ok()) {
      // Written jobs are dropped, so a job without new events is not written again.
      it = agg.erase(it);
    } else {
      ++it;
    }
  }
}

Status MetricsBuffer::WriteMetrics(const std::string& job_name, const JobMetrics& metrics) {
  if (metrics.empty()) return OkStatus();
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(metrics.size() + 1);
  // The time of the write, not of the post.
  const int64_t secs = clock_->Now().UnixSeconds();
  fields.emplace_back("timestamp", std::to_string(secs));
  for (const auto& [name, value] : metrics) fields.emplace_back(name, FormatRedisFloat(value));
  // Never cancelled, so the final flush reaches Redis after Close has
  // cancelled the queue's context.
  Result<int64_t> r = client_->HSet(Context::Background(), "ml:metrics:" + job_name, fields);
  if (!r.ok()) return r.error();
  return OkStatus();
}

}  // namespace dm
