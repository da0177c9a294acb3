/*
 * Merges the daemon's fetch records and the transfer records into one list of recent fetches.
 * TransferCandidates names the datasets whose transfer records are worth reading; LastFetches
 * turns both kinds into rows, leaves out the transfers that CoveredByApi ascribes to a fetch
 * record, sorts by start and cuts the list. Times are compared in whole Unix seconds.
 */
#include "app/http/fetch_history.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

namespace dm {
namespace {

int64_t Seconds(const Time& t) { return IsZeroTime(t) ? 0 : t.UnixSeconds(); }

StatusFetch FromApi(const FetchRecord& r) {
  StatusFetch f;
  f.dataset = r.dataset;
  f.job = r.job;
  f.outcome = r.state;
  f.size_bytes = r.bytes;
  f.started_at = Seconds(r.started_at);
  // A fetch that has not started or not ended has no duration yet, so the field keeps its default.
  if (!IsZeroTime(r.started_at) && !IsZeroTime(r.ended_at)) {
    f.duration_seconds = std::chrono::duration<double>(r.ended_at - r.started_at).count();
  }
  f.error = r.error;
  f.origin = kFetchFromApi;
  return f;
}

// Whether the copy that started at `started` (whole seconds) belongs to
// one of the API's fetches of `dataset`.
bool CoveredByApi(const std::vector<FetchRecord>& api, const std::string& dataset, int64_t started,
                  int64_t now) {
  for (const FetchRecord& r : api) {
    if (r.dataset != dataset || IsZeroTime(r.started_at)) continue;
    const int64_t from = r.started_at.UnixSeconds();
    // A fetch still running covers every start up to now.
    const int64_t to = IsZeroTime(r.ended_at) ? now : r.ended_at.UnixSeconds();
    // One second of slack at the end, since both sides are whole seconds: a fetch from 100 to 110
    // covers copies started from 100 through 111.
    if (started >= from && started <= to + 1) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> TransferCandidates(const std::vector<DatasetEntry>& entries,
                                            const std::vector<PartialCopy>& copies, size_t n) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const PartialCopy& c : copies) {
    if (seen.insert(c.name).second) out.push_back(c.name);
  }
  std::vector<const DatasetEntry*> by_access;
  for (const DatasetEntry& e : entries) by_access.push_back(&e);
  // Sorts pointers, so no entry is copied; entries with equal access times keep their listing
  // order.
  std::stable_sort(by_access.begin(), by_access.end(),
                   [](const DatasetEntry* a, const DatasetEntry* b) {
                     return a->info.last_access > b->info.last_access;
                   });
  // The limit counts the entries looked at, not the names added: with n = 2 the four latest are
  // tried, and one already named by a partial copy uses up its place.
  for (size_t i = 0; i < by_access.size() && i < 2 * n; ++i) {
    if (seen.insert(by_access[i]->info.name).second) out.push_back(by_access[i]->info.name);
  }
  return out;
}

std::vector<StatusFetch> LastFetches(const std::vector<FetchRecord>& api,
                                     const std::vector<NamedTransfer>& transfers,
                                     const std::string& host, int64_t now, size_t n) {
  std::vector<std::pair<int64_t, StatusFetch>> rows;
  for (const FetchRecord& r : api) {
    const int64_t at = IsZeroTime(r.started_at) ? Seconds(r.queued_at) : r.started_at.UnixSeconds();
    rows.emplace_back(at, FromApi(r));
  }
  for (const NamedTransfer& t : transfers) {
    const int64_t started = TransferFieldInt(t.fields, "started_at");
    const std::string source = TransferFieldText(t.fields, "source");
    // Without a positive start a row could not be placed in time. An empty source is not taken for
    // this host, even if `host` is empty too.
    if (started <= 0 || (!source.empty() && source == host)) continue;
    if (CoveredByApi(api, t.dataset, started, now)) continue;
    StatusFetch f;
    f.dataset = t.dataset;
    f.job = TransferFieldText(t.fields, "job_name");
    f.outcome = TransferFieldText(t.fields, "status");
    f.size_bytes = TransferFieldInt(t.fields, "size_bytes");
    f.started_at = started;
    // A record keeps the fields of its earlier copies: the duration is
    // this copy's only once it completed, the error only while it failed.
    if (f.outcome == "completed") {
      f.duration_seconds =
          std::strtod(TransferFieldText(t.fields, "duration_seconds").c_str(), nullptr);
    }
    if (f.outcome == "failed") f.error = TransferFieldText(t.fields, "error");
    f.origin = kFetchFromTransfer;
    f.source = source;
    rows.emplace_back(started, std::move(f));
  }
  // Stable, so with equal starts the fetch records, added first, stay ahead of the transfer
  // records.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<StatusFetch> out;
  for (size_t i = 0; i < rows.size() && i < n; ++i) out.push_back(std::move(rows[i].second));
  return out;
}

}  // namespace dm
