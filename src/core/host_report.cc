// What this host tells the fleet: its record in the host registry (its
// figures, written by each listing command and every period by the
// daemon) and its entries in the dataset locations.
#include <chrono>
#include <cstdint>

#include "common/ticker.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "storage/host_registry.h"

namespace dm {

void DataManager::SetHostAnnouncement(std::string version, std::string http_addr) {
  std::lock_guard<std::mutex> lock(report_mu_);
  version_ = std::move(version);
  http_addr_ = std::move(http_addr);
}

Status DataManager::ReportHost(const std::vector<DatasetEntry>* listed) {
  if (registry_ == nullptr || ctx_.Done()) return OkStatus();
  Result<std::vector<DatasetEntry>> own = std::vector<DatasetEntry>();
  if (listed == nullptr) {
    own = ListDatasetEntries();
    if (!own.ok()) return ctx_.Done() ? OkStatus() : Status(own.error());
    listed = &*own;
  }
  ReconcileLocations(*listed);
  HostRecord r;
  r.host_id = host_id_;
  for (const DatasetEntry& e : *listed) {
    r.used_bytes += e.info.size_bytes;
    if (!e.holders.empty()) ++r.held;
  }
  r.datasets = static_cast<int64_t>(listed->size());
  r.budget_bytes = LiveConfig()->MaxSizeGB * (int64_t{1} << 30);
  if (Result<std::vector<PartialCopy>> copies = ListPartialCopies(); copies.ok()) {
    for (const PartialCopy& c : *copies) r.incoming_bytes += c.size_bytes;
  }
  // Read quietly: a report that races the daemon's shutdown logs nothing.
  if (CommandResult df = ml_->ExecContext(ctx_, DiskFreeCommand(config_.MLDataDir)); df.ok()) {
    if (Result<int64_t> blocks = ParseLeadingInt(df.output); blocks.ok()) {
      r.free_bytes = *blocks > INT64_MAX / 1024 ? INT64_MAX : *blocks * 1024;
    }
  }
  {
    std::lock_guard<std::mutex> lock(report_mu_);
    r.version = version_;
    r.http_addr = http_addr_;
  }
  r.last_seen = clock_->Now();
  Status st = registry_->Report(ctx_, r);
  return ctx_.Done() ? OkStatus() : st;
}

void DataManager::ReconcileLocations(const std::vector<DatasetEntry>& entries) {
  if (registry_ == nullptr) return;
  std::vector<std::string> present;
  present.reserve(entries.size());
  for (const DatasetEntry& e : entries) present.push_back(e.info.name);
  if (Status st = registry_->Reconcile(ctx_, host_id_, present); !st.ok() && !ctx_.Done()) {
    ManagerJobLogger().Warn("failed to reconcile dataset locations in Redis", "error", st.error());
  }
}

void DataManager::NoteLocation(const std::string& name, bool present) {
  if (registry_ == nullptr) return;
  Status st = present ? registry_->AddLocation(ctx_, name, host_id_)
                      : registry_->RemoveLocations(ctx_, {name}, host_id_);
  if (!st.ok() && !ctx_.Done()) {
    ManagerJobLogger().Warn("failed to record dataset location in Redis", "dataset", name, "error",
                            st.error());
  }
}

void DataManager::StartHostReports(Duration period) {
  if (registry_ == nullptr || host_reports_.joinable()) return;
  host_reports_ = std::thread([this, period] {
    Ticker ticker(period);
    while (true) {
      // A request from here on ends the wait that follows this report, so
      // one made while the report runs is answered by the next.
      auto [wake_ctx, wake] = Context::WithCancel(ctx_);
      {
        std::lock_guard<std::mutex> lock(report_mu_);
        wake_report_ = wake;
      }
      // Counted as a background task, so that Close waits for a report
      // under way before it closes the connections.
      {
        std::lock_guard<std::mutex> lock(background_mu_);
        if (ctx_.Done()) break;
        ++background_tasks_;
      }
      Status st = ReportHost();
      if (!st.ok() && !ctx_.Done()) {
        ManagerJobLogger().Warn("failed to report the host to the fleet registry", "error",
                                st.error());
      }
      {
        std::lock_guard<std::mutex> lock(background_mu_);
        --background_tasks_;
        background_cv_.notify_all();
      }
      // Woken early or at the period's tick: report again, unless the
      // program is ending.
      if (!ticker.Wait(wake_ctx) && ctx_.Done()) break;
    }
    std::lock_guard<std::mutex> lock(report_mu_);
    wake_report_ = nullptr;
  });
}

void DataManager::RequestHostReport() {
  std::lock_guard<std::mutex> lock(report_mu_);
  if (wake_report_) wake_report_();
}

}  // namespace dm
