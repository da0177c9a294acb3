// MetricsBuffer is the TaskQueue's per-job metrics writer: producers post
// (job, metric, value) events into a queue of 256; a background thread
// keeps the last value per job and metric and, every flush period, writes
// each job's values with one HSET on "ml:metrics:<job>" ("timestamp" in
// Unix seconds first). A job whose write fails keeps its values for the
// next flush. When the queue's context ends (or the event queue is closed)
// the thread makes one final flush, on a context that is never cancelled,
// and signals Done; events still queued then are not read.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"

namespace dm {

class RedisClient;

struct MetricEvent {
  std::string job_name;
  std::string metric;
  double value = 0;
};

class MetricsBuffer {
 public:
  static constexpr size_t kCapacity = 256;

  MetricsBuffer(std::shared_ptr<RedisClient> client, Context ctx, Duration flush_every,
                const Clock* clock);
  ~MetricsBuffer();  // closes the event queue and joins the thread

  void Start();
  // Never waits: false (event dropped) when the queue is full or closed.
  bool Post(MetricEvent event);
  // Closing the event queue also ends the thread after a final flush.
  void CloseEvents();
  // Blocks until the thread has made its final flush and ended.
  void WaitDone();
  // Events posted and not yet taken into the per-job values (tests wait for
  // 0 before they end the buffer).
  size_t Queued();

  Duration flush_every() const { return flush_every_; }

 private:
  using JobMetrics = std::vector<std::pair<std::string, double>>;
  using Aggregate = std::vector<std::pair<std::string, JobMetrics>>;

  void Run();
  void Flush(Aggregate& agg);
  Status WriteMetrics(const std::string& job_name, const JobMetrics& metrics);

  const std::shared_ptr<RedisClient> client_;
  const Context ctx_;
  const Duration flush_every_;
  const Clock* clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MetricEvent> events_;
  bool events_closed_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace dm
