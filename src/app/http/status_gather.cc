/*
 * Builds the one view that the status page renders. GatherStatus lists the data directory first,
 * then asks for a dry-run cleanup plan, and NextCleanupTexts turns entries and plan into one text
 * per dataset. Transfer records are read in one batch for the partial copies and the fetch history
 * together, so the position in the name list ties a record to its copy. A failed listing is kept
 * as text in the view and does not end the gathering.
 */
#include "app/http/status_gather.h"

#include <algorithm>
#include <map>
#include <optional>

#include "app/http/fetch_history.h"
#include "app/http/status_page.h"
#include "app/human_units.h"
#include "common/name_rule.h"
#include "config/host_id.h"
#include "core/size_budget.h"
#include "storage/usage_series.h"

namespace dm {
namespace {

std::string JoinJobs(const std::vector<std::string>& jobs) {
  std::string out;
  for (const std::string& j : jobs) out += (out.empty() ? "" : ", ") + j;
  return out;
}

// A skip reason without wording of its own here passes through as it is, so it still shows up
// after "kept: ".
std::string KeptText(const CleanupReport::Skipped& s) {
  if (s.why == kSkipHeld) return "kept: held by " + JoinJobs(s.holders);
  if (s.why == kSkipLocked) return "kept: a fetch or a move has its lock";
  if (s.why == kSkipFetched) return "kept: fetched during the plan";
  if (s.why == kSkipUnjudged) return "kept: its record could not be read";
  if (s.why == kSkipInvalidName) return "kept: its name fails the name rule";
  return "kept: " + s.why;
}

}  // namespace

std::string StatusHost(const DataConfig& config) {
  return config.HostID.empty() ? HostIDOf(config) : config.HostID;
}

// Negative sizes count as zero. The sum is held in 128 bits so that it cannot wrap, and a total
// beyond INT64_MAX is returned as INT64_MAX.
int64_t UsedBytes(const std::vector<DatasetEntry>& entries,
                  const std::vector<PartialCopy>& copies) {
  __int128 sum = 0;
  for (const DatasetEntry& e : entries) sum += std::max<int64_t>(e.info.size_bytes, 0);
  for (const PartialCopy& c : copies) sum += std::max<int64_t>(c.size_bytes, 0);
  return sum > INT64_MAX ? INT64_MAX : static_cast<int64_t>(sum);
}

// Works in three steps: collect by name what the plan decided, pick the one undecided dataset that
// would go next for size, then word each entry. A decision in the plan wins over the entry's own
// holders or record state.
std::vector<std::string> NextCleanupTexts(const std::vector<DatasetEntry>& entries,
                                          const CleanupReport* plan, int64_t now,
                                          int64_t max_age_hours) {
  std::vector<std::string> out(entries.size());
  if (plan == nullptr) {
    std::fill(out.begin(), out.end(), "a cleanup is running now");
    return out;
  }
  std::map<std::string, std::string> decided;
  for (const CleanupReport::Archived& a : plan->archived) {
    decided[a.name] = a.reason == kReasonMaxAge ? "archived for age" : "archived for size";
  }
  // emplace leaves an existing text alone, so a name found both archived and skipped stays
  // archived.
  for (const CleanupReport::Skipped& s : plan->skipped) decided.emplace(s.name, KeptText(s));

  // The first that the size pass would take once the total grows.
  const DatasetEntry* next_for_size = nullptr;
  for (const DatasetEntry& e : entries) {
    // Passes over entries with unread records, held ones, names the plan has settled and names
    // that fail the rule. Among the rest CleanupOrder decides which comes first.
    if (!e.judged || !e.holders.empty() || decided.count(e.info.name) != 0 ||
        !ValidateJobName(e.info.name).ok()) {
      continue;
    }
    if (next_for_size == nullptr || CleanupOrder(e, *next_for_size)) next_for_size = &e;
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const DatasetEntry& e = entries[i];
    if (auto it = decided.find(e.info.name); it != decided.end()) {
      out[i] = it->second;
      continue;
    }
    if (!e.holders.empty()) {
      std::vector<std::string> jobs;
      for (const DatasetHolder& h : e.holders) jobs.push_back(h.job);
      out[i] = "kept: held by " + JoinJobs(jobs);
      continue;
    }
    if (!e.judged) {
      out[i] = "kept: its record could not be read";
      continue;
    }
    std::string age;
    // With a 24-hour limit and a last access 21 hours ago, due lies 3 * 3600 = 10800 seconds ahead
    // and the text says 3 h. Without a recorded access there is no due time and age stays empty.
    if (!IsZeroTime(e.info.last_access)) {
      const int64_t due = e.info.last_access.UnixSeconds() + max_age_hours * 3600;
      age = "archived for age in " + RoughSpan(due - now);
    }
    // Compares addresses, so e must stay a reference into entries; a copy would never match.
    if (&e == next_for_size) {
      out[i] = age.empty() ? "next for size" : "next for size; " + age;
    } else {
      out[i] = age.empty() ? "kept: no recorded access" : age;
    }
  }
  return out;
}

StatusView GatherStatus(DataManager& manager, std::vector<FetchRecord> fetches) {
  const DataConfig& config = manager.config();
  StatusView v;
  v.host = StatusHost(config);
  v.now = Clock::Real().Now().UnixSeconds();
  v.max_age_hours = config.MaxAgeHours;
  v.disk.budget_bytes = SizeBudgetBytes(config.MaxSizeGB);
  v.fleet = manager.host_registry() != nullptr;

  std::vector<DatasetEntry> entries;
  std::vector<PartialCopy> copies;
  if (Result<DirectoryListing> listed = manager.ListDirectory(); listed.ok()) {
    entries = std::move(listed->entries);
    // The copies carry their own result: when only they fail, the datasets are still shown and the
    // copies stay empty.
    if (listed->copies.ok()) copies = std::move(*listed->copies);
  } else {
    v.listing_error = listed.error().message();
  }
  CleanupReport plan;
  CleanupOptions dry;
  dry.dry_run = true;
  dry.quiet = true;
  dry.if_idle = true;
  // No plan is asked for after a failed listing. entries is empty then, so the null plan yields no
  // texts.
  const bool planned = v.listing_error.empty() && manager.CleanupOldData(&plan, dry).ok();
  const std::vector<std::string> texts =
      NextCleanupTexts(entries, planned ? &plan : nullptr, v.now, config.MaxAgeHours);
  for (size_t i = 0; i < entries.size(); ++i) {
    const DatasetEntry& e = entries[i];
    StatusDataset d{e.info.name,
                    e.info.size_bytes,
                    IsZeroTime(e.info.last_access) ? 0 : e.info.last_access.UnixSeconds(),
                    {},
                    texts[i]};
    for (const DatasetHolder& h : e.holders)
      d.holders.push_back({h.job, h.expiry.UnixSeconds(), h.job_status});
    v.disk.datasets_bytes += std::max<int64_t>(e.info.size_bytes, 0);
    v.datasets.push_back(std::move(d));
  }

  for (const PartialCopy& c : copies) v.disk.partial_bytes += std::max<int64_t>(c.size_bytes, 0);
  // The archive is measured only when archiving does not free space, which is when its bytes weigh
  // on this disk too. Otherwise archive_bytes stays unset and the page leaves the archive out.
  if (Result<bool> frees = manager.ArchiveFreesSpace(); frees.ok() && !*frees) {
    v.disk.archive_bytes = manager.BytesUnder(ArchiveDirOf(config));
  }
  v.disk.free_bytes = manager.GetAvailableDiskSpace();

  // The transfer records: the copies' (their job, NAS size and start) and
  // those that may hold one of the last fetches.
  const std::vector<std::string> names = TransferCandidates(entries, copies, kShownFetches);
  std::vector<Result<std::optional<TransferFields>>> records;
  if (DatasetStore* store = manager.dataset_store(); store != nullptr) {
    records = store->GetTransferRecords(manager.context(), names);
  }
  // Null covers three cases alike: no store (records stays empty), a failed read, and a dataset
  // without a record. The pointer looks into records, which must not change while it is in use.
  auto record = [&](size_t i) -> const TransferFields* {
    if (i >= records.size() || !records[i].ok() || !records[i]->has_value()) return nullptr;
    return &**records[i];
  };
  // TransferCandidates puts the copies first, in their order.
  for (size_t i = 0; i < copies.size(); ++i) {
    StatusCopy c;
    c.name = copies[i].name;
    c.staged_bytes = copies[i].size_bytes;
    if (const TransferFields* r = record(i)) {
      c.job = TransferFieldText(*r, "job_name");
      c.total_bytes = TransferFieldInt(*r, "size_bytes");
      c.started_at = TransferFieldInt(*r, "started_at");
      c.running = TransferFieldText(*r, "status") == "transferring";
      // The rate is the mean since the start: 600 MB staged over 120 seconds gives 5 MB a second.
      // Requiring now to be later than the start keeps the divisor above zero.
      if (c.running && c.started_at > 0 && v.now > c.started_at) {
        c.bytes_per_second =
            static_cast<double>(c.staged_bytes) / static_cast<double>(v.now - c.started_at);
      }
    }
    v.copies.push_back(std::move(c));
  }
  // Copies are included here as well; a name without a readable record is dropped, so positions in
  // transfers no longer match those in names.
  std::vector<NamedTransfer> transfers;
  for (size_t i = 0; i < names.size(); ++i) {
    if (const TransferFields* r = record(i)) transfers.push_back({names[i], *r});
  }
  v.fetches = LastFetches(fetches, transfers, v.host, v.now, kShownFetches);

  for (const CleanupOutcome& c : manager.RecentCleanups()) {
    v.cleanups.push_back({c.at.UnixSeconds(), c.status.ok(), c.archived,
                          c.status.ok() ? "" : c.status.error().message()});
  }
  if (TaskQueue* queue = manager.task_queue(); queue != nullptr) {
    // reclaim stays unset until the queue has a last pass to tell of, which the page words as no
    // pass yet.
    if (std::optional<ReclaimStats> r = queue->LastReclaim(); r) {
      v.reclaim = StatusReclaim{std::chrono::duration<double>(r->duration).count(),
                                r->keys,
                                r->requeued,
                                r->dead_lettered,
                                r->skipped,
                                r->status.ok() ? "" : r->status.error().message()};
    }
    // The series is read under the same host name that the page shows. A failed read leaves usage
    // empty.
    Result<std::vector<UsageSample>> usage =
        UsageSeries(queue->GetRedisClient(), v.host).Read(manager.context());
    if (usage.ok()) v.usage = std::move(*usage);
  }
  return v;
}

}  // namespace dm
