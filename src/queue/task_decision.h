// What retrying or dead-lettering does to a task, decided without touching
// Redis: the changes to the task's fields and the metrics the decision
// moves. RetryTask, MoveToDeadLetterQueue and the lease reclamation take
// the same decisions; they differ only in how they write them and when they
// record the metrics. Pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "queue/failure_class.h"
#include "queue/task.h"

namespace dm {

struct TaskDecision {
  enum class Kind { kRetry, kDeadLetter };
  Kind kind = Kind::kRetry;
  // kRetry: the class counted in TaskRetries. kDeadLetter: the class of the
  // last error, counted in TaskFailures.
  FailureClass failure_class;
  // A dead letter decided by the retry policy: the reason counted in
  // DLQAdditions ("max_retries" or the failure class).
  std::optional<std::string> dlq_addition;
};

// RetryTask's decision at `now`: a dead letter once the retries are used up
// or the failure class is not retried, else the retry (retry count + 1,
// status "queued", the error moved to the last error, next retry after the
// class's delay, no lease). Changes `task` accordingly.
TaskDecision DecideRetry(Task& task, Time now);

// MoveToDeadLetterQueue's change: status "failed" and the error
// "DLQ: <reason>. Last error: <last error>".
TaskDecision DecideDeadLetter(Task& task, std::string_view reason);

// The reclamation's decision for a task whose lease ran out: the error
// "worker <leased_by> lease expired", then RetryTask's decision while
// retries remain, else a dead letter for "lease expiry after max retries"
// (which counts no DLQ addition).
TaskDecision DecideLeaseExpiry(Task& task, Time now);

// DLQAdditions and DLQSize (when the decision carries a DLQ addition), then
// TaskFailures or TaskRetries.
void RecordDecision(const TaskDecision& d, std::string_view job_name);

}  // namespace dm
