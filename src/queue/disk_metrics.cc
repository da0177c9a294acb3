/*
 * Publishes a set of disk figures as gauges that are created together on first use. Registration
 * and recording both go through Disk(), so either may come first. That first call also registers
 * the budget gauge, which in turn registers the program metrics, fixing the order of the whole
 * registry.
 */
#include "queue/disk_metrics.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include "queue/budget_metrics.h"
#include "queue/queue_metrics.h"

namespace dm {
namespace {

// The references point to gauges held by the registry, so they are valid as long as it is.
struct DiskGauges {
  prometheus::Gauge& used;
  prometheus::Gauge& free;
  prometheus::Gauge& budget;
  prometheus::Gauge& datasets;
  prometheus::Gauge& held;
  prometheus::Gauge& incoming;
  prometheus::Gauge& archive;
};

prometheus::Gauge& Gauge(const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(MetricsRegistry()).Add({});
}

const DiskGauges& Disk() {
  static const DiskGauges* const gauges = [] {
    RegisterBudgetMetrics();  // keeps the registry's order: those come first
    // Values bind by position and all members have the same type, so an entry out of step with
    // DiskGauges would compile and report under the wrong name. The object is never deleted, so it
    // stays usable while the program exits.
    return new DiskGauges{
        Gauge("skiffle_ml_used_bytes",
              "Bytes the ML data directory holds: its datasets and the partial copies"),
        Gauge("skiffle_ml_free_bytes",
              "Bytes free to the daemon on the ML data directory's file system"),
        Gauge("skiffle_ml_budget_bytes", "The size budget of the ML data directory (max_size_gb)"),
        Gauge("skiffle_datasets", "Datasets in the ML data directory"),
        Gauge("skiffle_held_datasets", "Datasets in the ML data directory that a job holds"),
        Gauge("skiffle_incoming_bytes", "Bytes of the partial copies under .incoming"),
        Gauge("skiffle_archive_bytes", "Bytes under the archive directory"),
    };
  }();
  return *gauges;
}

// A negative figure shows as 0, so -1 never reaches a dashboard.
double NonNegative(int64_t v) { return static_cast<double>(v > 0 ? v : 0); }

}  // namespace

void RegisterDiskMetrics() { Disk(); }

void RecordDiskFigures(const DiskFigures& f) {
  const DiskGauges& g = Disk();
  g.used.Set(NonNegative(f.used_bytes));
  g.free.Set(NonNegative(f.free_bytes));
  g.budget.Set(NonNegative(f.budget_bytes));
  g.datasets.Set(NonNegative(f.datasets));
  g.held.Set(NonNegative(f.held_datasets));
  g.incoming.Set(NonNegative(f.incoming_bytes));
  g.archive.Set(NonNegative(f.archive_bytes));
}

}  // namespace dm
