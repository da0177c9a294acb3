// Listing the ML data directory and the retention cleanup that archives
// old datasets into <ml_data_dir>/.archive/<stamp>/.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "common/name_rule.h"
#include "common/path.h"
#include "common/printf.h"
#include "core/commands.h"
#include "core/data_manager.h"

namespace dm {

namespace {

// Zero last access first in name order, then older first, ties by name.
bool CleanupOrder(const DatasetInfo& a, const DatasetInfo& b) {
  const bool az = IsZeroTime(a.last_access), bz = IsZeroTime(b.last_access);
  if (az != bz) return az;
  if (!az && a.last_access != b.last_access) return a.last_access < b.last_access;
  return a.name < b.name;
}

// now - then > hours, exactly, for any pair of times.
bool OlderThan(Time now, Time then, int64_t hours) {
  const __int128 age =
      (static_cast<__int128>(now.UnixSeconds()) - then.UnixSeconds()) * 1000000000 +
      (now.Nanos() - then.Nanos());
  return age > static_cast<__int128>(hours) * 3600 * 1000000000;
}

int64_t SizeBudget(int64_t gb) {
  constexpr int64_t kGB = int64_t{1} << 30;
  if (gb > INT64_MAX / kGB) return INT64_MAX;
  return gb * kGB;
}

std::vector<std::string> SplitListing(std::string_view output) {
  std::vector<std::string> names;
  std::string trimmed = TrimSpace(output);
  size_t pos = 0;
  while (pos < trimmed.size()) {
    size_t end = trimmed.find('\n', pos);
    if (end == std::string::npos) end = trimmed.size();
    if (end > pos) names.emplace_back(trimmed, pos, end - pos);
    pos = end + 1;
  }
  return names;
}

}  // namespace

std::string ArchiveStamp(Time t) {
  const CivilTime u = ToUTC(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", u.year, u.month, u.day, u.hour, u.minute,
                     u.second);
}

Result<std::vector<DatasetInfo>> DataManager::ListDatasetsOnML() {
  CommandResult ls = ml_->Exec(ListCommand(config_.MLDataDir));
  if (!ls.ok()) return ls.status.error();
  std::vector<std::string> names = SplitListing(ls.output);

  std::vector<std::optional<DatasetInfo>> records = LookupRecords(names);
  std::vector<std::string> unmeasured;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!records[i]) unmeasured.push_back(names[i]);
  }
  std::vector<int64_t> sizes = MeasureOnML(unmeasured);

  std::vector<DatasetInfo> entries;
  entries.reserve(names.size());
  size_t next_size = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (records[i]) {
      entries.push_back(std::move(*records[i]));
      continue;
    }
    DatasetInfo info;
    info.name = std::move(names[i]);
    info.size_bytes = sizes[next_size++];
    info.location = "ml";
    entries.push_back(std::move(info));
  }
  return entries;
}

// One round trip for all records; a failed lookup counts as no record.
std::vector<std::optional<DatasetInfo>> DataManager::LookupRecords(
    const std::vector<std::string>& names) {
  std::vector<std::optional<DatasetInfo>> records(names.size());
  if (store_ == nullptr || names.empty()) return records;
  auto found = store_->GetDatasetInfos(ctx_, names);
  for (size_t i = 0; i < names.size() && i < found.size(); ++i) {
    if (found[i].ok() && found[i]->has_value()) records[i] = std::move(**found[i]);
  }
  return records;
}

// The size GetFileSize reports for each entry of the ML data directory, 0
// where it fails. A local walk is in-process already; remote entries are
// sized a batch per command, a few commands at a time.
std::vector<int64_t> DataManager::MeasureOnML(const std::vector<std::string>& names) {
  std::vector<int64_t> sizes(names.size(), 0);
  if (names.empty()) return sizes;
  if (ml_->IsLocal()) {
    for (size_t i = 0; i < names.size(); ++i) {
      SizeResult r = ml_->GetFileSize(JoinPath(config_.MLDataDir, names[i]));
      sizes[i] = r.ok() ? r.bytes : 0;
    }
    return sizes;
  }
  const std::vector<BatchSizeCommand> batches = BatchSizeCommands(config_.MLDataDir, names);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t b = next++; b < batches.size(); b = next++) {
      const BatchSizeCommand& batch = batches[b];
      const auto first = names.begin() + static_cast<std::ptrdiff_t>(batch.first);
      std::vector<std::string> part(first, first + static_cast<std::ptrdiff_t>(batch.count));
      // The exit status only says that some entry could not be measured.
      CommandResult r = ml_->Exec(batch.command);
      std::vector<std::optional<int64_t>> got = ParseBatchSizeOutput(r.output, part);
      for (size_t k = 0; k < batch.count; ++k) sizes[batch.first + k] = got[k].value_or(0);
    }
  };
  // A few sessions at once stay well within the server's per-connection
  // session limit.
  constexpr size_t kParallel = 4;
  std::vector<std::thread> workers;
  for (size_t t = 1; t < std::min(kParallel, batches.size()); ++t) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
  return sizes;
}

Result<std::string> DataManager::ArchiveDatasetOnML(std::string_view dataset_name) {
  const std::string name = TrimSpace(dataset_name);
  if (Status st = ValidateJobName(name); !st.ok()) {
    return Errorf("invalid dataset name: %w", st.error());
  }
  if (TrimSpace(config_.MLDataDir).empty()) return Error("missing ml_data_dir");
  const std::string stamp = ArchiveStamp(clock_->Now());
  const std::string archive_root = JoinPath(JoinPath(config_.MLDataDir, kArchiveDirName), stamp);
  const std::string src = JoinPath(config_.MLDataDir, name);
  const std::string dst = JoinPath(archive_root, name);
  CommandResult mv = ml_->Exec(ArchiveCommand(archive_root, src, dst));
  if (!mv.ok()) return mv.status.error();
  return dst;
}

Status DataManager::CleanupOldData(CleanupReport* report) {
  std::lock_guard<std::mutex> one_at_a_time(cleanup_mu_);
  CleanupReport unused;
  CleanupReport& done = report != nullptr ? *report : unused;
  done = CleanupReport{};
  Logger log = ManagerJobLogger();
  log.Info("running data cleanup");
  Result<std::vector<DatasetInfo>> listed = ListDatasetsOnML();
  if (!listed.ok()) {
    NoteCleanup(listed.error(), 0);
    return listed.error();
  }
  std::vector<DatasetInfo>& entries = *listed;

  // Sizes come from shared records too; a wide sum cannot overflow.
  __int128 total = 0;
  for (const DatasetInfo& e : entries) total += e.size_bytes;
  done.total_bytes_before = total;
  log.Info("current storage usage", "total_size_gb", static_cast<double>(total) / 1073741824.0,
           "dataset_count", static_cast<int64_t>(entries.size()));

  std::sort(entries.begin(), entries.end(), CleanupOrder);

  struct Candidate {
    std::string name;
    int64_t size_bytes;
    Time last_access;
  };
  std::vector<Candidate> candidates;
  for (const DatasetInfo& e : entries) {
    std::string name = TrimSpace(e.name);
    if (!ValidateJobName(name).ok()) {
      log.Warn("skipping dataset with invalid name", "dataset", e.name);
      continue;
    }
    candidates.push_back({std::move(name), e.size_bytes, e.last_access});
  }

  const Time now = clock_->Now();
  const int64_t budget = SizeBudget(config_.MaxSizeGB);
  std::set<std::string> archived_set;
  std::vector<std::string> archived;

  auto archive = [&](const Candidate& c, const char* reason) {
    if (archived_set.count(c.name) != 0) return true;
    log.Info("archiving dataset", "dataset", c.name, "path", JoinPath(config_.MLDataDir, c.name),
             "reason", reason);
    Result<std::string> dst = ArchiveDatasetOnML(c.name);
    if (!dst.ok()) {
      log.Error("failed to archive dataset", "dataset", c.name, "error", dst.error());
      return false;
    }
    archived_set.insert(c.name);
    archived.push_back(c.name);
    total -= c.size_bytes;
    done.archived.push_back({c.name, reason, c.size_bytes, *dst});
    if (store_ != nullptr) {
      if (Status st = store_->DeleteDatasetInfo(ctx_, c.name); !st.ok()) {
        log.Warn("failed to delete dataset from Redis", "dataset", c.name, "error", st.error());
      }
    }
    return true;
  };

  for (const Candidate& c : candidates) {
    if (!IsZeroTime(c.last_access) && OlderThan(now, c.last_access, config_.MaxAgeHours)) {
      archive(c, "max_age");
    }
  }

  // Candidates before the cursor are archived or their archive failed in
  // this pass; a failed one is passed over for the rest of the run, so the
  // pass always ends.
  size_t cursor = 0;
  while (total > budget) {
    while (cursor < candidates.size() && archived_set.count(candidates[cursor].name) != 0) {
      ++cursor;
    }
    if (cursor == candidates.size()) break;
    archive(candidates[cursor], "max_size");
    ++cursor;
  }

  RemoveAbandonedPartialCopies();
  done.total_bytes_after = total;
  if (!archived.empty()) {
    log.Info("cleanup complete", "archived_count", static_cast<int64_t>(archived.size()),
             "archived_datasets", archived);
  } else {
    log.Info("cleanup complete", "archived_count", int64_t{0});
  }
  NoteCleanup(OkStatus(), static_cast<int64_t>(archived.size()));
  return OkStatus();
}

}  // namespace dm
