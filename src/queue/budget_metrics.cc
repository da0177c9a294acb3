/*
 * Keeps one gauge that is created on first use and shared by the register and record functions.
 * Whichever of them runs first registers it, so no set-up call is required before recording.
 */
#include "queue/budget_metrics.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include "queue/program_metrics.h"
#include "queue/queue_metrics.h"

namespace dm {
namespace {

prometheus::Gauge& ExcessGauge() {
  // Initialising a function-local static is thread-safe and happens once, so concurrent first
  // calls cannot register the gauge twice.
  static prometheus::Gauge* const gauge = [] {
    RegisterProgramMetrics();  // keeps the registry's order: those come first
    return &prometheus::BuildGauge()
                .Name("skiffle_size_budget_exceeded_bytes")
                .Help("Bytes by which the ML data directory stayed above max_size_gb after the "
                      "latest cleanup run")
                .Register(MetricsRegistry())
                .Add({});
  }();
  return *gauge;
}

}  // namespace

void RegisterBudgetMetrics() { ExcessGauge(); }

void RecordSizeBudgetExcess(int64_t over_bytes) {
  // A negative excess means the directory is within its budget and is stored as 0.
  ExcessGauge().Set(static_cast<double>(over_bytes > 0 ? over_bytes : 0));
}

}  // namespace dm
