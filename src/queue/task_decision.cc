/*
 * Turns a failed or lease-expired task into its next retry or a dead letter, changing the task in
 * place and returning which metrics to move. The lease path hands over to the retry path while
 * retries remain, and either can end as a dead letter. Counters move only in RecordDecision, so a
 * caller can drop a decision whose write failed without counting it.
 */
#include "queue/task_decision.h"

#include "common/printf.h"
#include "queue/queue_metrics.h"

namespace dm {

TaskDecision DecideDeadLetter(Task& task, std::string_view reason) {
  task.status = "failed";
  task.error = Sprintf("DLQ: %s. Last error: %s", reason, task.last_error);
  TaskDecision d;
  d.kind = TaskDecision::Kind::kDeadLetter;
  d.failure_class = ClassifyFailure(0, std::nullopt, task.last_error);
  return d;
}

TaskDecision DecideRetry(Task& task, Time now) {
  // With max_retries 3, counts 0 to 2 may be retried and 3 is dead-lettered.
  if (task.retry_count >= task.max_retries) {
    TaskDecision d = DecideDeadLetter(task, "max retries exceeded");
    d.dlq_addition = "max_retries";
    return d;
  }
  const FailureClass cls = task.error.empty() ? FailureClass(kFailureUnknown)
                                              : ClassifyFailure(0, std::nullopt, task.error);
  if (!ShouldAutoRetry(cls, task.retry_count)) {
    TaskDecision d = DecideDeadLetter(task, Sprintf("non-retryable error: %s", cls));
    d.dlq_addition = cls;
    return d;
  }
  // Raised before the delay is looked up, so a first retry asks for the delay of count 1.
  task.retry_count += 1;
  task.status = "queued";
  task.last_error = task.error;
  task.error.clear();
  task.next_retry = now + std::chrono::seconds(RetryDelayForClass(cls, task.retry_count));
  task.lease_expiry.reset();
  task.leased_by.clear();
  TaskDecision d;
  d.kind = TaskDecision::Kind::kRetry;
  d.failure_class = cls;
  return d;
}

TaskDecision DecideLeaseExpiry(Task& task, Time now) {
  // Set before DecideRetry, which classifies this text and clears leased_by.
  task.error = Sprintf("worker %s lease expired", task.leased_by);
  if (task.retry_count < task.max_retries) return DecideRetry(task, now);
  return DecideDeadLetter(task, "lease expiry after max retries");
}

void RecordDecision(const TaskDecision& d, std::string_view job_name) {
  if (d.dlq_addition) RecordDLQAddition(*d.dlq_addition);
  if (d.kind == TaskDecision::Kind::kDeadLetter) {
    RecordTaskFailure(job_name, d.failure_class);
  } else {
    RecordTaskRetry(job_name, d.failure_class);
  }
}

}  // namespace dm
