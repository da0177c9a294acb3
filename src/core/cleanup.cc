// The retention cleanup: which datasets go, for which reason, and in what
// order, as one plan that a dry run reports and a real run carries out in
// batches.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/name_rule.h"
#include "common/path.h"
#include "config/host_id.h"
#include "core/data_manager.h"
#include "core/size_budget.h"
#include "queue/budget_metrics.h"

namespace dm {

bool CleanupOrder(const DatasetEntry& a, const DatasetEntry& b) {
  const bool az = IsZeroTime(a.info.last_access), bz = IsZeroTime(b.info.last_access);
  if (az != bz) return az;
  if (!az && a.info.last_access != b.info.last_access) {
    return a.info.last_access < b.info.last_access;
  }
  return a.info.name < b.info.name;
}

namespace {

std::vector<std::string> HolderJobs(const std::vector<DatasetHolder>& holders) {
  std::vector<std::string> jobs;
  for (const DatasetHolder& h : holders) jobs.push_back(h.job);
  return jobs;
}

// When datasets in use keep the total above the budget, one warning says
// so, with the held datasets and their jobs.
void ReportHeldExcess(const Logger& log, const CleanupReport& report) {
  if (report.over_budget_bytes <= 0) return;
  std::vector<std::string> datasets, jobs;
  for (const CleanupReport::Skipped& k : report.skipped) {
    if (k.why != kSkipHeld) continue;
    datasets.push_back(k.name);
    for (const std::string& j : k.holders) {
      if (std::find(jobs.begin(), jobs.end(), j) == jobs.end()) jobs.push_back(j);
    }
  }
  if (datasets.empty()) return;
  log.Warn("size budget exceeded by datasets in use", "over_gb",
           BytesToGB(report.over_budget_bytes), "datasets", datasets, "jobs", jobs);
}

}  // namespace

bool OlderThan(Time now, Time then, int64_t hours) {
  const __int128 age =
      (static_cast<__int128>(now.UnixSeconds()) - then.UnixSeconds()) * 1000000000 +
      (now.Nanos() - then.Nanos());
  return age > static_cast<__int128>(hours) * 3600 * 1000000000;
}

std::string ArchiveStamp(Time t) {
  const CivilTime u = ToUTC(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", u.year, u.month, u.day, u.hour, u.minute,
                     u.second);
}

Status DataManager::CleanupOldData(CleanupReport* out, const CleanupOptions& options) {
  Status s = CleanupOnce(out, options);
  const bool refused = options.if_idle && !s.ok() && s.error().kind() == ErrorKind::kBusy;
  if (options.dry_run || refused) return s;
  std::lock_guard<std::mutex> lock(observer_mu_);
  if (cleanup_observer_) {
    if (std::optional<CleanupOutcome> last = LastCleanup(); last) cleanup_observer_(*last);
  }
  return s;
}

void DataManager::SetCleanupObserver(std::function<void(const CleanupOutcome&)> observer) {
  std::lock_guard<std::mutex> lock(observer_mu_);
  cleanup_observer_ = std::move(observer);
}

Status DataManager::CleanupOnce(CleanupReport* out, const CleanupOptions& options) {
  std::unique_lock<std::mutex> one_at_a_time(cleanup_mu_, std::defer_lock);
  if (!options.if_idle) {
    one_at_a_time.lock();
  } else if (!one_at_a_time.try_lock()) {
    return Error("a cleanup is running", ErrorKind::kBusy);
  }
  CleanupReport unused;
  CleanupReport& report = out != nullptr ? *out : unused;
  report = CleanupReport{};
  report.dry_run = options.dry_run;
  // A quiet plan writes no record (a level no record reaches).
  Logger log = options.quiet ? Logger::NewLogger(1 << 20, false, [](std::string_view) {})
                             : ManagerJobLogger();
  if (options.dry_run) {
    log.Info("running data cleanup", "dry_run", true);
  } else {
    log.Info("running data cleanup");
  }
  // The ML server's clock before the holders are read: a fetch that finds
  // a dataset present after this marks its lock file, and the move leaves
  // that dataset alone though the listing saw no holder.
  std::optional<Time> listed_at;
  if (!options.dry_run) {
    if (Result<Time> clock = MLClock(); clock.ok()) {
      listed_at = *clock;
    } else {
      log.Warn("datasets fetched during this cleanup are not told apart", "error", clock.error());
    }
  }
  Result<std::vector<DatasetEntry>> listed = ListDatasetEntries();
  if (!listed.ok()) {
    if (!options.dry_run) NoteCleanup(listed.error(), 0);
    return listed.error();
  }
  std::vector<DatasetEntry>& entries = *listed;

  report.dataset_count = static_cast<int64_t>(entries.size());
  report.budget_bytes = SizeBudgetBytes(LiveConfig()->MaxSizeGB);
  // Sizes come from shared records too; a wide sum cannot overflow.
  __int128 total = 0;
  for (const DatasetEntry& e : entries) total += e.info.size_bytes;
  report.total_bytes_before = total;
  log.Info("current storage usage", "total_size_gb", static_cast<double>(total) / 1073741824.0,
           "dataset_count", static_cast<int64_t>(entries.size()));

  // Entries whose lookup failed stay in the total but are never judged:
  // a failed lookup says nothing about when the dataset was last used.
  std::vector<std::string> unjudged;
  for (const DatasetEntry& e : entries) {
    if (e.judged) continue;
    unjudged.push_back(e.info.name);
    report.skipped.push_back({e.info.name, kSkipUnjudged, {}, e.lookup_error});
  }
  if (!unjudged.empty()) {
    log.Warn("could not look up datasets; they are not archived in this run", "unjudged_count",
             static_cast<int64_t>(unjudged.size()), "datasets", unjudged);
  }
  if (!entries.empty() && unjudged.size() == entries.size()) {
    log.Warn("every dataset lookup failed; nothing is archived", "dataset_count",
             static_cast<int64_t>(entries.size()));
  }

  std::sort(entries.begin(), entries.end(), CleanupOrder);
  std::vector<const DatasetEntry*> candidates;
  for (const DatasetEntry& e : entries) {
    if (!e.judged) continue;
    // Names are used exactly as listed: a trimmed name is another entry.
    if (!ValidateJobName(e.info.name).ok()) {
      log.Warn("skipping dataset with invalid name", "dataset", e.info.name);
      report.skipped.push_back({e.info.name, kSkipInvalidName, {}, ""});
      continue;
    }
    candidates.push_back(&e);
  }

  const Time now = clock_->Now();
  const std::string stamp = ArchiveStamp(now);
  const std::string archive_dir = ArchiveDirOf(*LiveConfig());
  const int64_t budget = report.budget_bytes;
  // Every candidate the rules have reached: planned, held, failed.
  std::set<std::string> taken;

  struct Planned {
    const DatasetEntry* entry;
    const char* reason;
  };
  auto reach = [&](const DatasetEntry& e, const char* reason, std::vector<Planned>& plan) {
    if (!taken.insert(e.info.name).second) return;
    if (!e.holders.empty()) {
      std::vector<std::string> jobs = HolderJobs(e.holders);
      log.Info("skipping dataset in use", "dataset", e.info.name, "holders", jobs, "reason",
               reason);
      report.skipped.push_back({e.info.name, kSkipHeld, jobs, ""});
      return;
    }
    // A real run logs "archiving dataset" once the dataset has moved, so
    // that the records count the moves; the ones left in place log why.
    if (options.dry_run) {
      log.Info("would archive dataset", "dataset", e.info.name, "path",
               JoinPath(config_.MLDataDir, e.info.name), "reason", reason);
    }
    plan.push_back({&e, reason});
    total -= e.info.size_bytes;
  };

  std::vector<Planned> plan;
  const int64_t max_age_hours = LiveConfig()->MaxAgeHours;
  for (const DatasetEntry* c : candidates) {
    if (!IsZeroTime(c->info.last_access) && OlderThan(now, c->info.last_access, max_age_hours)) {
      reach(*c, kReasonMaxAge, plan);
    }
  }
  // The size pass takes candidates in order until the total fits; a
  // dataset whose archive failed is passed over for the rest of the run,
  // so the next batch continues where this one stopped.
  size_t cursor = 0;
  while (true) {
    for (; total > budget && cursor < candidates.size(); ++cursor) {
      reach(*candidates[cursor], kReasonMaxSize, plan);
    }
    if (plan.empty()) break;
    std::vector<std::string> names;
    for (const Planned& p : plan) names.push_back(p.entry->info.name);
    std::vector<ArchiveOutcome> outcomes;
    if (options.dry_run) {
      ArchiveOutcome planned;
      planned.moved = true;
      planned.folder = stamp;
      outcomes.resize(plan.size(), planned);
    } else {
      outcomes = ArchiveDatasets(names, stamp, listed_at);
    }
    std::vector<std::string> moved;
    for (size_t i = 0; i < plan.size(); ++i) {
      const DatasetEntry& e = *plan[i].entry;
      const ArchiveOutcome& o = outcomes[i];
      if (o.locked) {
        // A fetch copies it or another cleanup moves it right now.
        log.Info("skipping locked dataset", "dataset", e.info.name, "reason", plan[i].reason);
        report.skipped.push_back({e.info.name, kSkipLocked, {}, ""});
        total += e.info.size_bytes;
        continue;
      }
      if (o.fetched) {
        // Its job holds it now, though the listing came before the hold.
        log.Info("skipping dataset fetched during the cleanup", "dataset", e.info.name, "reason",
                 plan[i].reason);
        report.skipped.push_back({e.info.name, kSkipFetched, {}, ""});
        total += e.info.size_bytes;
        continue;
      }
      if (!o.moved) {
        log.Error("failed to archive dataset", "dataset", e.info.name, "error", o.error);
        report.failed.push_back({e.info.name, plan[i].reason, o.error});
        total += e.info.size_bytes;
        continue;
      }
      if (!options.dry_run) {
        log.Info("archiving dataset", "dataset", e.info.name, "path",
                 JoinPath(config_.MLDataDir, e.info.name), "reason", plan[i].reason);
      }
      moved.push_back(e.info.name);
      report.archived.push_back({e.info.name, plan[i].reason, e.info.size_bytes,
                                 JoinPath(JoinPath(archive_dir, o.folder), e.info.name),
                                 e.info.last_access});
    }
    if (!options.dry_run && registry_ != nullptr && !moved.empty()) {
      if (Status st = registry_->RemoveLocations(ctx_, moved, host_id_); !st.ok()) {
        log.Warn("failed to remove dataset locations from Redis", "error", st.error());
      }
    }
    if (!options.dry_run && store_ != nullptr && !moved.empty()) {
      std::vector<Status> deleted = store_->DeleteArchivedDatasets(ctx_, moved, now);
      std::vector<Status> forgotten = versions_->ForgetCopies(ctx_, moved, HostIDOf(config_));
      for (size_t i = 0; i < moved.size(); ++i) {
        if (!deleted[i].ok()) {
          log.Warn("failed to delete dataset from Redis", "dataset", moved[i], "error",
                   deleted[i].error());
        } else if (!forgotten[i].ok()) {
          log.Warn("failed to delete dataset from Redis", "dataset", moved[i], "error",
                   forgotten[i].error());
        }
      }
    }
    plan.clear();
  }
  report.total_bytes_after = total;
  if (total > budget) {
    const __int128 over = total - budget;
    report.over_budget_bytes = over > INT64_MAX ? INT64_MAX : static_cast<int64_t>(over);
  }
  ReportHeldExcess(log, report);
  if (!options.dry_run) RecordSizeBudgetExcess(report.over_budget_bytes);

  // Partial copies of fetches that were given up on are never datasets;
  // they go after the datasets (the dry run leaves them too).
  if (!options.dry_run) RemoveAbandonedPartialCopies();
  std::vector<std::string> archived;
  for (const CleanupReport::Archived& a : report.archived) archived.push_back(a.name);
  const char* done = options.dry_run ? "cleanup dry run complete" : "cleanup complete";
  if (!archived.empty()) {
    log.Info(done, "archived_count", static_cast<int64_t>(archived.size()), "archived_datasets",
             archived);
  } else {
    log.Info(done, "archived_count", int64_t{0});
  }
  if (!options.dry_run) NoteCleanup(OkStatus(), static_cast<int64_t>(archived.size()));
  return OkStatus();
}

}  // namespace dm
