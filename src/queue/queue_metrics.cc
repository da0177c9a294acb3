/*
 * Owns the process-wide registry and the queue metrics in it, and offers small functions that
 * record queue events. Metrics() registers everything on its first call and returns the same set
 * of references from then on, so the record functions need no setup call. Metrics without labels
 * are fixed series, while labelled ones are kept as families whose series come into being when a
 * label set is first used.
 */
#include "queue/queue_metrics.h"

#include <string>

namespace dm {

namespace {

// The order of the Register calls is the order of the families in the registry. It must run once
// per registry; the static in Metrics() sees to that.
QueueMetrics* Register(prometheus::Registry& r) {
  using prometheus::BuildCounter;
  using prometheus::BuildGauge;
  using prometheus::BuildHistogram;
  auto& depth =
      BuildGauge().Name("skiffle_queue_depth").Help("Number of tasks in the queue").Register(r);
  auto& queued = BuildCounter()
                     .Name("skiffle_tasks_queued_total")
                     .Help("Total number of tasks queued")
                     .Register(r);
  auto& duration = BuildHistogram()
                       .Name("skiffle_task_duration_seconds")
                       .Help("Task execution duration in seconds")
                       .Register(r);
  auto& completed = BuildCounter()
                        .Name("skiffle_tasks_completed_total")
                        .Help("Total number of completed tasks")
                        .Register(r);
  auto& failures = BuildCounter()
                       .Name("skiffle_task_failures_total")
                       .Help("Total number of failed tasks by failure class")
                       .Register(r);
  auto& retries = BuildCounter()
                      .Name("skiffle_task_retries_total")
                      .Help("Total number of task retries")
                      .Register(r);
  auto& expirations = BuildCounter()
                          .Name("skiffle_lease_expirations_total")
                          .Help("Total number of expired leases reclaimed")
                          .Register(r);
  auto& renewals = BuildCounter()
                       .Name("skiffle_lease_renewals_total")
                       .Help("Total number of successful lease renewals")
                       .Register(r);
  auto& dlq_size = BuildGauge()
                       .Name("skiffle_dlq_size")
                       .Help("Number of tasks in dead letter queue")
                       .Register(r);
  auto& dlq_additions = BuildCounter()
                            .Name("skiffle_dlq_additions_total")
                            .Help("Total number of tasks moved to DLQ")
                            .Register(r);
  auto& active = BuildGauge()
                     .Name("skiffle_active_tasks")
                     .Help("Number of currently executing tasks")
                     .Register(r);
  auto& heartbeats = BuildCounter()
                         .Name("skiffle_worker_heartbeats_total")
                         .Help("Total number of worker heartbeats")
                         .Register(r);
  // Entries with Add({}) are single series that exist at 0 from now on; the bare families have no
  // series until a caller adds labels. The list is positional, so it must match the member order
  // of QueueMetrics.
  return new QueueMetrics{
      depth.Add({}),       queued.Add({}), duration,         completed,     failures, retries,
      expirations.Add({}), renewals,       dlq_size.Add({}), dlq_additions, active,   heartbeats};
}

}  // namespace

prometheus::Registry& MetricsRegistry() {
  // Never destroyed: record functions may run during static destruction.
  static prometheus::Registry* registry = new prometheus::Registry();
  return *registry;
}

// The object is never deleted, for the same reason as the registry: its references may be used
// during static destruction.
const QueueMetrics& Metrics() {
  static const QueueMetrics* metrics = Register(MetricsRegistry());
  return *metrics;
}

// prometheus-cpp takes the bounds with each histogram added to a family, not with the family, so
// every caller that adds one needs this same list. A task of 45 s falls in the 60 bucket; one over
// 3600 s shows only in +Inf.
const prometheus::Histogram::BucketBoundaries& TaskDurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {1,   5,   10,  30,   60,
                                                                  120, 300, 600, 1800, 3600};
  return buckets;
}

// Add returns the existing series when the labels were seen before, and otherwise creates it. Each
// distinct pair of job name and failure class therefore occupies a series of its own, so both
// should come from a small set of values.
void RecordTaskFailure(std::string_view job_name, std::string_view failure_class) {
  Metrics()
      .task_failures
      .Add({{"job_name", std::string(job_name)}, {"failure_class", std::string(failure_class)}})
      .Increment();
}

// Uses the same two labels as the failure counter, so retries can be set against failures pair by
// pair.
void RecordTaskRetry(std::string_view job_name, std::string_view failure_class) {
  Metrics()
      .task_retries
      .Add({{"job_name", std::string(job_name)}, {"failure_class", std::string(failure_class)}})
      .Increment();
}

void RecordDLQAddition(std::string_view reason) {
  Metrics().dlq_additions.Add({{"reason", std::string(reason)}}).Increment();
  // The gauge moves by one per addition; it is a running figure, not a length read back from the
  // queue.
  Metrics().dlq_size.Increment();
}

void RecordLeaseExpiration() { Metrics().lease_expirations.Increment(); }

void RecordTaskQueued() { Metrics().tasks_queued.Increment(); }

// Replaces the old value, so the caller passes the whole depth, not a change to it.
void UpdateQueueDepth(int64_t depth) { Metrics().queue_depth.Set(static_cast<double>(depth)); }

}  // namespace dm
