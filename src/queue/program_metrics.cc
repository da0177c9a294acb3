/*
 * Keeps counters and a histogram for cleanup runs, transfers, fetches and reclamation passes in
 * the registry shared with the queue metrics. The first call to any function here registers them
 * all through one static pointer; later calls only follow that pointer. Each record function turns
 * one event into increments on series that already exist, so no label lookup happens while
 * recording.
 */
#include "queue/program_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <chrono>

#include "queue/queue_metrics.h"

namespace dm {
namespace {

// Holds references to single series, not families. The registry owns the series and is never
// destroyed, so the references stay valid until the process ends. They can also be incremented
// through a const ProgramMetrics.
struct ProgramMetrics {
  prometheus::Counter& cleanup_success;
  prometheus::Counter& cleanup_failure;
  prometheus::Counter& archived;
  prometheus::Counter& transfers_completed;
  prometheus::Counter& transfers_failed;
  prometheus::Counter& transferred_bytes;
  prometheus::Histogram& reclaim_duration;
  prometheus::Counter& reclaim_keys;
  prometheus::Counter& fetches_copied;
  prometheus::Counter& fetches_present;
  prometheus::Counter& fetches_failed;
};

// Creates the families in a fixed order and then their series. The caller must run this once only,
// as it does through the static in Program().
ProgramMetrics* Register(prometheus::Registry& r) {
  using prometheus::BuildCounter;
  using prometheus::BuildHistogram;
  auto& runs = BuildCounter()
                   .Name("skiffle_cleanup_runs_total")
                   .Help("Total number of cleanup runs by outcome")
                   .Register(r);
  auto& archived = BuildCounter()
                       .Name("skiffle_archived_datasets_total")
                       .Help("Total number of datasets moved to the archive")
                       .Register(r);
  auto& transfers = BuildCounter()
                        .Name("skiffle_transfers_total")
                        .Help("Total number of dataset transfers by outcome")
                        .Register(r);
  auto& bytes = BuildCounter()
                    .Name("skiffle_transferred_bytes_total")
                    .Help("Total number of bytes of completed dataset transfers")
                    .Register(r);
  auto& duration = BuildHistogram()
                       .Name("skiffle_reclaim_pass_duration_seconds")
                       .Help("Lease reclamation pass duration in seconds")
                       .Register(r);
  auto& keys = BuildCounter()
                   .Name("skiffle_reclaim_keys_walked_total")
                   .Help("Total number of task keys walked by lease reclamation passes")
                   .Register(r);
  auto& fetches = BuildCounter()
                      .Name("skiffle_fetches_total")
                      .Help("Total number of dataset fetches run by the daemon by outcome")
                      .Register(r);
  // Upper bounds in seconds: a pass of 0.3 s falls in the 0.5 bucket, and one longer than 300 s
  // shows only in the implicit +Inf bucket.
  const prometheus::Histogram::BucketBoundaries pass_buckets = {0.01, 0.05, 0.1, 0.5, 1,
                                                                5,    10,   30,  60,  300};
  // The initialisers are positional and must follow the order of the struct's members; since most
  // have the same type, a swap would compile and count under the wrong name. Adding every outcome
  // here makes each series appear at 0 before its first event.
  return new ProgramMetrics{runs.Add({{"outcome", "success"}}),
                            runs.Add({{"outcome", "failure"}}),
                            archived.Add({}),
                            transfers.Add({{"outcome", "completed"}}),
                            transfers.Add({{"outcome", "failed"}}),
                            bytes.Add({}),
                            duration.Add({}, pass_buckets),
                            keys.Add({}),
                            fetches.Add({{"outcome", "copied"}}),
                            fetches.Add({{"outcome", "present"}}),
                            fetches.Add({{"outcome", "failed"}})};
}

// The comma expression runs Metrics() for its effect first and then keeps the result of Register.
// Initialisation of a function-local static happens once even when several threads arrive
// together.
const ProgramMetrics& Program() {
  // The queue metrics come first in the registry.
  static const ProgramMetrics* metrics = (Metrics(), Register(MetricsRegistry()));
  return *metrics;
}

}  // namespace

void RegisterProgramMetrics() { Program(); }

void RecordCleanupRun(bool succeeded, int64_t archived) {
  const ProgramMetrics& m = Program();
  (succeeded ? m.cleanup_success : m.cleanup_failure).Increment();
  // Archived datasets count whatever the run's outcome, so a run that failed after moving 4 still
  // adds 4. Zero and negative numbers are left out, as a counter can only rise.
  if (archived > 0) m.archived.Increment(static_cast<double>(archived));
}

void RecordTransfer(bool completed, int64_t bytes) {
  const ProgramMetrics& m = Program();
  // The bytes of a failed transfer are dropped, which keeps the byte total to completed transfers.
  if (!completed) {
    m.transfers_failed.Increment();
    return;
  }
  m.transfers_completed.Increment();
  if (bytes > 0) m.transferred_bytes.Increment(static_cast<double>(bytes));
}

void RecordFetch(std::string_view outcome) {
  const ProgramMetrics& m = Program();
  if (outcome == "copied") {
    m.fetches_copied.Increment();
  } else if (outcome == "present") {
    m.fetches_present.Increment();
  } else {
    // Any text other than "copied" or "present" counts as failed, so a new outcome needs its own
    // series and branch here.
    m.fetches_failed.Increment();
  }
}

void RecordReclaimPass(std::chrono::nanoseconds duration, int64_t keys_walked) {
  const ProgramMetrics& m = Program();
  // Converts to fractional seconds, the unit of the buckets: 1,500,000,000 ns is observed as 1.5.
  // A pass that walked no keys is still observed.
  m.reclaim_duration.Observe(std::chrono::duration<double>(duration).count());
  if (keys_walked > 0) m.reclaim_keys.Increment(static_cast<double>(keys_walked));
}

}  // namespace dm
