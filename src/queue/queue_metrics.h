// The twelve process-wide queue metrics, registered (in this order) in the
// program's own prometheus-cpp Registry on first use, and the record
// functions the TaskQueue calls. Nothing serves the registry; other code
// may collect it. All functions are safe from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <string_view>

namespace dm {

struct QueueMetrics {
  prometheus::Gauge& queue_depth;                              // skiffle_queue_depth
  prometheus::Counter& tasks_queued;                           // skiffle_tasks_queued_total
  prometheus::Family<prometheus::Histogram>& task_duration;    // job_name, status
  prometheus::Family<prometheus::Counter>& tasks_completed;    // job_name, status
  prometheus::Family<prometheus::Counter>& task_failures;      // job_name, failure_class
  prometheus::Family<prometheus::Counter>& task_retries;       // job_name, failure_class
  prometheus::Counter& lease_expirations;                      // skiffle_lease_expirations_total
  prometheus::Family<prometheus::Counter>& lease_renewals;     // worker_id
  prometheus::Gauge& dlq_size;                                 // skiffle_dlq_size
  prometheus::Family<prometheus::Counter>& dlq_additions;      // reason
  prometheus::Family<prometheus::Gauge>& active_tasks;         // worker_id
  prometheus::Family<prometheus::Counter>& worker_heartbeats;  // worker_id
};

// The process-wide registry holding the metrics.
prometheus::Registry& MetricsRegistry();
const QueueMetrics& Metrics();

// Upper bounds of the task duration histogram, in seconds.
const prometheus::Histogram::BucketBoundaries& TaskDurationBuckets();

void RecordTaskFailure(std::string_view job_name, std::string_view failure_class);
void RecordTaskRetry(std::string_view job_name, std::string_view failure_class);
// DLQAdditions for `reason` + 1, then DLQSize + 1.
void RecordDLQAddition(std::string_view reason);
void RecordLeaseExpiration();
void RecordTaskQueued();
void UpdateQueueDepth(int64_t depth);

}  // namespace dm
