// Listing the ML data directory: the entries by NUL-separated name (read
// in this process on a local ML side, with the partial copies in the same
// pass), their records and holders from Redis in one pipeline, and sizes
// measured on the ML server for the entries without a record.
#include <algorithm>
#include <atomic>
#include <thread>

#include "common/path.h"
#include "common/printf.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "core/parallel_batches.h"
#include "exec/local_executor.h"
#include "exec/local_listing.h"

namespace dm {

const LocalExecutor* DataManager::InProcessML() const {
  return dynamic_cast<const LocalExecutor*>(ml_.get());
}

Result<std::vector<DatasetEntry>> DataManager::ListDatasetEntries() {
  if (const LocalExecutor* local = InProcessML(); local != nullptr) {
    Result<LocalDirListing> dir = ListDirLocally(local->base_path(), config_.MLDataDir, "");
    if (!dir.ok()) return dir.error();
    return EntriesOf(dir->names);
  }
  CommandResult ls = ml_->Exec(ListCommand(config_.MLDataDir));
  if (!ls.ok()) return ls.status.error();
  return EntriesOf(SplitNulListing(ls.output));
}

Result<DirectoryListing> DataManager::ListDirectory() {
  DirectoryListing out;
  if (const LocalExecutor* local = InProcessML(); local != nullptr) {
    Result<LocalDirListing> dir =
        ListDirLocally(local->base_path(), config_.MLDataDir, std::string(kStagingDirName));
    if (!dir.ok()) return dir.error();
    out.entries = EntriesOf(dir->names);
    if (dir->staging.ok()) {
      out.copies = PartialCopiesOf(std::move(*dir->staging));
    } else {
      out.copies = Errorf("failed to list partial copies: %w", dir->staging.error());
    }
    return out;
  }
  Result<std::vector<DatasetEntry>> entries = ListDatasetEntries();
  if (!entries.ok()) return entries.error();
  out.entries = std::move(*entries);
  out.copies = ListPartialCopies();
  return out;
}

std::vector<DatasetEntry> DataManager::EntriesOf(const std::vector<std::string>& names) {
  std::vector<DatasetLookup> lookups = LookupDatasets(names);
  std::vector<DatasetEntry> entries(names.size());
  std::vector<std::string> unmeasured;
  std::vector<size_t> unmeasured_at;
  std::vector<std::string> misnamed;
  std::vector<std::string> negative;
  for (size_t i = 0; i < names.size(); ++i) {
    DatasetEntry& e = entries[i];
    DatasetLookup& l = lookups[i];
    e.info.name = names[i];
    e.info.location = "ml";
    if (l.record.ok() && l.record->has_value() && (*l.record)->size_bytes < 0) {
      // A negative size is no size: the entry is measured, and left unjudged
      // (a total lowered by it would switch the size budget off).
      negative.push_back(names[i]);
      e.judged = false;
      e.lookup_error = Sprintf("record has a negative size_bytes (%d)", (*l.record)->size_bytes);
      unmeasured.push_back(names[i]);
      unmeasured_at.push_back(i);
      if (l.holders.ok()) e.holders = LiveHolds(std::move(*l.holders));
      continue;
    }
    if (l.record.ok() && l.record->has_value()) {
      DatasetInfo& rec = **l.record;
      if (rec.name != names[i]) misnamed.push_back(names[i]);
      e.has_record = true;
      e.info.size_bytes = rec.size_bytes;
      e.info.location = rec.location;
      e.info.last_access = rec.last_access;
    } else {
      unmeasured.push_back(names[i]);
      unmeasured_at.push_back(i);
    }
    if (!l.record.ok()) {
      e.judged = false;
      e.lookup_error = l.record.error().message();
    } else if (!l.holders.ok()) {
      e.judged = false;
      e.lookup_error = l.holders.error().message();
    } else {
      e.holders = LiveHolds(std::move(*l.holders));
    }
  }
  std::vector<int64_t> sizes = MeasureOnML(unmeasured);
  for (size_t k = 0; k < unmeasured.size(); ++k)
    entries[unmeasured_at[k]].info.size_bytes = sizes[k];

  if (!negative.empty()) {
    ManagerJobLogger().Warn("dataset records with a negative size; measured on the ML server",
                            "count", static_cast<int64_t>(negative.size()), "datasets", negative);
  }
  if (!misnamed.empty()) {
    // A record names its dataset by its key; the name inside is only a
    // copy, and trusting it would let one record stand for another entry.
    ManagerJobLogger().Warn("dataset records name other datasets; using the directory names",
                            "count", static_cast<int64_t>(misnamed.size()), "datasets", misnamed);
  }
  return entries;
}

Result<std::vector<DatasetInfo>> DataManager::ListDatasetsOnML() {
  Result<std::vector<DatasetEntry>> entries = ListDatasetEntries();
  if (!entries.ok()) return entries.error();
  std::vector<DatasetInfo> out;
  out.reserve(entries->size());
  for (DatasetEntry& e : *entries) out.push_back(std::move(e.info));
  return out;
}

// One round trip for all records and holders.
std::vector<DatasetLookup> DataManager::LookupDatasets(const std::vector<std::string>& names) {
  if (store_ == nullptr || names.empty()) return std::vector<DatasetLookup>(names.size());
  return store_->LookupDatasets(ctx_, names, clock_->Now());
}

// The size GetFileSize reports for each entry of the ML data directory, 0
// where it fails. A local walk is in-process already; remote entries are
// sized a batch per command, a few commands at a time.
std::vector<int64_t> DataManager::MeasureOnML(const std::vector<std::string>& names) {
  std::vector<int64_t> sizes(names.size(), 0);
  if (names.empty()) return sizes;
  // A few walks (or sessions) at once; remote sessions stay well within
  // the server's per-connection session limit.
  constexpr size_t kParallel = 4;
  std::vector<BatchSizeCommand> batches;
  if (const LocalExecutor* local = InProcessML(); local != nullptr) {
    // Sized in this process, in the slices the batch commands would take,
    // each as one du counts it.
    batches = BatchSizeCommands(config_.MLDataDir, names, kParallel);
    ForEachBatch(batches.size(), kParallel, [&](size_t b) {
      const BatchSizeCommand& batch = batches[b];
      const auto first = names.begin() + static_cast<std::ptrdiff_t>(batch.first);
      const std::vector<std::string> part(first, first + static_cast<std::ptrdiff_t>(batch.count));
      std::vector<std::optional<int64_t>> got =
          MeasureLocally(local->base_path(), config_.MLDataDir, part);
      for (size_t k = 0; k < batch.count; ++k) sizes[batch.first + k] = got[k].value_or(0);
    });
    return sizes;
  }
  if (ml_->IsLocal()) {
    // Sized in this process, in slices of the names.
    const size_t per = (names.size() + kParallel - 1) / kParallel;
    for (size_t first = 0; first < names.size(); first += per) {
      batches.push_back({"", first, std::min(per, names.size() - first)});
    }
  } else {
    batches = BatchSizeCommands(config_.MLDataDir, names, kParallel);
  }
  ForEachBatch(batches.size(), kParallel, [&](size_t b) {
    const BatchSizeCommand& batch = batches[b];
    if (batch.command.empty()) {
      for (size_t k = batch.first; k < batch.first + batch.count; ++k) {
        SizeResult r = ml_->GetFileSize(JoinPath(config_.MLDataDir, names[k]));
        sizes[k] = r.ok() ? r.bytes : 0;
      }
      return;
    }
    const auto first = names.begin() + static_cast<std::ptrdiff_t>(batch.first);
    std::vector<std::string> part(first, first + static_cast<std::ptrdiff_t>(batch.count));
    // The exit status only says that some entry could not be measured; the
    // output tells which.
    CommandResult r = ml_->Exec(batch.command);
    std::vector<std::optional<int64_t>> got = ParseBatchSizeOutput(r.output, part);
    for (size_t k = 0; k < batch.count; ++k) sizes[batch.first + k] = got[k].value_or(0);
  });
  return sizes;
}

}  // namespace dm
