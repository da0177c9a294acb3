/*
 * Turns listing, fetch, validation and cleanup results into JSON documents, each built in one pass
 * by chaining calls on a JSONWriter. Keys come out in call order, and missing values are written
 * as null instead of being left out, so a document keeps its shape. The small helpers take the
 * writer right after Key and hand it back, which lets a chain go on. Line consumes the writer,
 * hence the std::move at the end.
 */
#include "app/json_documents.h"

#include <fmt/format.h>

#include <chrono>

#include "common/json_writer.h"

namespace dm {
namespace {

// The documents' writer: strings as the log lines write them.
JSONWriter Document() { return JSONWriter(kLogJSON); }

// Microseconds are plenty for a human or a script, and keep the number
// short.
JSONWriter& Seconds(JSONWriter& w, Duration d) {
  // The cast drops anything below a microsecond: 1.2345678 s becomes 1234567 and is written as
  // 1.234567.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return w.Number(static_cast<double>(us) / 1e6);
}

JSONWriter& LastAccess(JSONWriter& w, Time t) {
  // A zero time means that no access is known; null keeps a reader from taking it for a real date.
  if (IsZeroTime(t)) return w.Null();
  return w.String(FormatRFC3339Nano(t));
}

// An empty message stands for no error, so a reader needs to test for null only.
JSONWriter& OptError(JSONWriter& w, const std::string& error) {
  return error.empty() ? w.Null() : w.String(error);
}

// No names give an empty array, not null.
JSONWriter& Names(JSONWriter& w, const std::vector<std::string>& names) {
  w.BeginArray();
  for (const std::string& n : names) w.String(n);
  return w.EndArray();
}

// Serves both the listing and its failure, so that the two documents have the same keys.
std::string List(const std::vector<DatasetEntry>& entries,
                 const Result<std::vector<PartialCopy>>& incoming,
                 const std::optional<std::string>& err) {
  JSONWriter w = Document();
  w.BeginObject().Key("datasets").BeginArray();
  // 128 bits, so that the sum of int64_t sizes cannot overflow.
  __int128 total = 0;
  for (const DatasetEntry& e : entries) {
    const DatasetInfo& d = e.info;
    w.BeginObject().Key("name").String(d.name).Key("size_bytes").Int(d.size_bytes);
    LastAccess(w.Key("last_access"), d.last_access).Key("holders");
    // A null says the holders were not judged, an empty array that they were and there are none.
    if (e.judged) {
      w.BeginArray();
      for (const auto& h : e.holders) {
        w.BeginObject().Key("job").String(h.job);
        w.Key("until").String(FormatRFC3339Nano(h.expiry)).EndObject();
      }
      w.EndArray();
    } else {
      w.Null();
    }
    w.EndObject();
    total += d.size_bytes;
  }
  w.EndArray().Key("total_bytes").Int(total).Key("incoming");
  // When the partial copies could not be read this is null, as opposed to an empty array for none,
  // and the datasets above are still reported.
  if (incoming.ok()) {
    w.BeginArray();
    for (const PartialCopy& c : *incoming) {
      w.BeginObject().Key("name").String(c.name).Key("size_bytes").Int(c.size_bytes);
      w.Key("last_attempt").String(FormatRFC3339Nano(c.last_attempt)).EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("error").OptString(err).EndObject();
  return std::move(w).Line();
}

}  // namespace

std::string ListDocument(const std::vector<DatasetEntry>& entries,
                         const Result<std::vector<PartialCopy>>& incoming) {
  return List(entries, incoming, std::nullopt);
}

std::string ListErrorDocument(const Error& error) {
  // Passes an empty vector, not an error, for incoming: a failed listing has two empty arrays, a
  // total of 0 and the message in error.
  return List({}, std::vector<PartialCopy>(), error.message());
}

const char* OutcomeName(FetchOutcome::Kind kind) {
  switch (kind) {
    case FetchOutcome::Kind::kCopied:
      return "copied";
    case FetchOutcome::Kind::kPresent:
      return "present";
    case FetchOutcome::Kind::kFailed:
      break;
  }
  // kFailed leaves the switch to end here, as would a value outside the enumeration. With no
  // default case, compilers can warn about a kind that is not handled.
  return "failed";
}

std::string FetchDocument(const std::string& job, const std::vector<FetchedDataset>& datasets) {
  JSONWriter w = Document();
  w.BeginObject().Key("job").String(job).Key("datasets").BeginArray();
  for (const FetchedDataset& d : datasets) {
    w.BeginObject().Key("name").String(d.name);
    w.Key("outcome").String(OutcomeName(d.outcome.kind));
    Seconds(w.Key("bytes").Int(d.outcome.bytes).Key("seconds"), d.outcome.elapsed);
    // Only a copied dataset names its source; present and failed ones get null, as does a copy
    // whose source is empty.
    const bool copied = d.outcome.kind == FetchOutcome::Kind::kCopied && !d.outcome.source.empty();
    w.Key("source").OptString(copied ? std::optional<std::string>(d.outcome.source) : std::nullopt);
    w.Key("attempts").Int(d.outcome.attempts).Key("error").OptString(d.error).EndObject();
  }
  w.EndArray().EndObject();
  return std::move(w).Line();
}

std::string ValidateDocument(const std::string& dataset, const SpaceCheck& check,
                             const std::optional<std::string>& error) {
  JSONWriter w = Document();
  w.BeginObject().Key("dataset").String(dataset);
  // An unset size is written as null, so unknown cannot be mistaken for 0 bytes.
  w.Key("size_bytes").OptInt(check.size_bytes).Key("free_bytes").OptInt(check.free_bytes);
  w.Key("fits").Bool(check.fits).Key("cleanup_ran").Bool(check.cleanup_ran);
  w.Key("error").OptString(error).EndObject();
  return std::move(w).Line();
}

std::string CleanupDocument(const CleanupReport& report, const std::optional<std::string>& error) {
  JSONWriter w = Document();
  w.BeginObject().Key("dry_run").Bool(report.dry_run).Key("archived").BeginArray();
  // Summed over the entries as they are written, so archived_bytes agrees with the array, whereas
  // the totals before and after are taken from the report as they stand.
  __int128 archived_bytes = 0;
  for (const CleanupReport::Archived& a : report.archived) {
    w.BeginObject().Key("name").String(a.name).Key("reason").String(a.reason);
    w.Key("size_bytes").Int(a.size_bytes);
    LastAccess(w.Key("last_access"), a.last_access);
    w.Key("destination").String(a.destination).EndObject();
    archived_bytes += a.size_bytes;
  }
  w.EndArray().Key("skipped").BeginArray();
  for (const CleanupReport::Skipped& k : report.skipped) {
    w.BeginObject().Key("name").String(k.name).Key("why").String(k.why);
    Names(w.Key("holders"), k.holders);
    OptError(w.Key("error"), k.error).EndObject();
  }
  w.EndArray().Key("failed").BeginArray();
  for (const CleanupReport::Failed& f : report.failed) {
    w.BeginObject().Key("name").String(f.name).Key("reason").String(f.reason);
    OptError(w.Key("error"), f.error).EndObject();
  }
  w.EndArray().Key("archived_count").Int(static_cast<int64_t>(report.archived.size()));
  w.Key("archived_bytes").Int(archived_bytes);
  w.Key("total_bytes_before").Int(report.total_bytes_before);
  w.Key("total_bytes_after").Int(report.total_bytes_after);
  w.Key("over_budget_bytes").Int(report.over_budget_bytes);
  w.Key("error").OptString(error).EndObject();
  return std::move(w).Line();
}

}  // namespace dm
