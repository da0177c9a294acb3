#include "app/json_documents.h"

#include <fmt/format.h>

#include <chrono>

#include "common/json_string.h"

namespace dm {
namespace {

// Appends JSON values to one line; the caller writes the structure.
class Line {
 public:
  Line& Raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  // `"key":`, preceded by a comma unless it opens an object.
  Line& Key(std::string_view key) {
    if (!out_.empty() && out_.back() != '{') out_ += ',';
    AppendJSONString(out_, key, kLogJSON);
    out_ += ':';
    return *this;
  }
  Line& String(std::string_view s) {
    AppendJSONString(out_, s, kLogJSON);
    return *this;
  }
  Line& OptString(const std::optional<std::string>& s) { return s ? String(*s) : Raw("null"); }
  Line& Int(__int128 v) {
    if (v < 0) {
      out_ += '-';
      v = -v;
    }
    char digits[48];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    } while (v != 0);
    while (n > 0) out_ += digits[--n];
    return *this;
  }
  Line& OptInt(const std::optional<int64_t>& v) { return v ? Int(*v) : Raw("null"); }
  Line& Bool(bool b) { return Raw(b ? "true" : "false"); }
  Line& Seconds(Duration d) {
    // Microseconds are plenty for a human or a script, and keep the
    // number short.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    out_ += fmt::format("{}", static_cast<double>(us) / 1e6);
    return *this;
  }
  // Between the members of an array.
  Line& Next(bool first) {
    if (!first) out_ += ',';
    return *this;
  }
  std::string Done() && {
    out_ += '\n';
    return std::move(out_);
  }

 private:
  std::string out_;
};

Line& LastAccess(Line& l, Time t) {
  if (IsZeroTime(t)) return l.Raw("null");
  return l.String(FormatRFC3339Nano(t));
}

Line& OptError(Line& l, const std::string& error) {
  return error.empty() ? l.Raw("null") : l.String(error);
}

Line& Names(Line& l, const std::vector<std::string>& names) {
  l.Raw("[");
  for (size_t i = 0; i < names.size(); ++i) l.Next(i == 0).String(names[i]);
  return l.Raw("]");
}

std::string List(const std::vector<DatasetEntry>& entries,
                 const Result<std::vector<PartialCopy>>& incoming,
                 const std::optional<std::string>& err) {
  Line l;
  l.Raw("{").Key("datasets").Raw("[");
  __int128 total = 0;
  bool first = true;
  for (const DatasetEntry& e : entries) {
    const DatasetInfo& d = e.info;
    l.Next(first).Raw("{").Key("name").String(d.name).Key("size_bytes").Int(d.size_bytes);
    LastAccess(l.Key("last_access"), d.last_access).Key("holders");
    if (e.judged) {
      l.Raw("[");
      for (size_t i = 0; i < e.holders.size(); ++i) {
        l.Next(i == 0).Raw("{").Key("job").String(e.holders[i].job);
        l.Key("until").String(FormatRFC3339Nano(e.holders[i].expiry)).Raw("}");
      }
      l.Raw("]");
    } else {
      l.Raw("null");
    }
    l.Raw("}");
    total += d.size_bytes;
    first = false;
  }
  l.Raw("]").Key("total_bytes").Int(total).Key("incoming");
  if (incoming.ok()) {
    l.Raw("[");
    for (size_t i = 0; i < incoming->size(); ++i) {
      const PartialCopy& c = (*incoming)[i];
      l.Next(i == 0).Raw("{").Key("name").String(c.name).Key("size_bytes").Int(c.size_bytes);
      l.Key("last_attempt").String(FormatRFC3339Nano(c.last_attempt)).Raw("}");
    }
    l.Raw("]");
  } else {
    l.Raw("null");
  }
  l.Key("error").OptString(err).Raw("}");
  return std::move(l).Done();
}

}  // namespace

std::string ListDocument(const std::vector<DatasetEntry>& entries,
                         const Result<std::vector<PartialCopy>>& incoming) {
  return List(entries, incoming, std::nullopt);
}

std::string ListErrorDocument(const Error& error) {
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
  return "failed";
}

std::string FetchDocument(const std::string& job, const std::vector<FetchedDataset>& datasets) {
  Line l;
  l.Raw("{").Key("job").String(job).Key("datasets").Raw("[");
  bool first = true;
  for (const FetchedDataset& d : datasets) {
    l.Next(first).Raw("{").Key("name").String(d.name);
    l.Key("outcome").String(OutcomeName(d.outcome.kind));
    l.Key("bytes").Int(d.outcome.bytes).Key("seconds").Seconds(d.outcome.elapsed);
    l.Key("attempts").Int(d.outcome.attempts).Key("error").OptString(d.error).Raw("}");
    first = false;
  }
  l.Raw("]}");
  return std::move(l).Done();
}

std::string ValidateDocument(const std::string& dataset, const SpaceCheck& check,
                             const std::optional<std::string>& error) {
  Line l;
  l.Raw("{").Key("dataset").String(dataset);
  l.Key("size_bytes").OptInt(check.size_bytes).Key("free_bytes").OptInt(check.free_bytes);
  l.Key("fits").Bool(check.fits).Key("cleanup_ran").Bool(check.cleanup_ran);
  l.Key("error").OptString(error).Raw("}");
  return std::move(l).Done();
}

std::string CleanupDocument(const CleanupReport& report, const std::optional<std::string>& error) {
  Line l;
  l.Raw("{").Key("dry_run").Bool(report.dry_run).Key("archived").Raw("[");
  __int128 archived_bytes = 0;
  bool first = true;
  for (const CleanupReport::Archived& a : report.archived) {
    l.Next(first).Raw("{").Key("name").String(a.name).Key("reason").String(a.reason);
    l.Key("size_bytes").Int(a.size_bytes);
    LastAccess(l.Key("last_access"), a.last_access);
    l.Key("destination").String(a.destination).Raw("}");
    archived_bytes += a.size_bytes;
    first = false;
  }
  l.Raw("]").Key("skipped").Raw("[");
  first = true;
  for (const CleanupReport::Skipped& k : report.skipped) {
    l.Next(first).Raw("{").Key("name").String(k.name).Key("why").String(k.why);
    Names(l.Key("holders"), k.holders);
    OptError(l.Key("error"), k.error).Raw("}");
    first = false;
  }
  l.Raw("]").Key("failed").Raw("[");
  first = true;
  for (const CleanupReport::Failed& f : report.failed) {
    l.Next(first).Raw("{").Key("name").String(f.name).Key("reason").String(f.reason);
    OptError(l.Key("error"), f.error).Raw("}");
    first = false;
  }
  l.Raw("]").Key("archived_count").Int(static_cast<int64_t>(report.archived.size()));
  l.Key("archived_bytes").Int(archived_bytes);
  l.Key("total_bytes_before").Int(report.total_bytes_before);
  l.Key("total_bytes_after").Int(report.total_bytes_after);
  l.Key("over_budget_bytes").Int(report.over_budget_bytes);
  l.Key("error").OptString(error).Raw("}");
  return std::move(l).Done();
}

}  // namespace dm
