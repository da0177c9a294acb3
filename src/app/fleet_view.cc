/*
 * Turns the registry's host records into a text table or a JSON document, and the holders of one
 * dataset into another document. The document builders take the lookup's result with its error, so
 * a failed lookup still gives a complete document, with empty lists and the message under "error".
 * The caller passes one `now` for the whole output, which makes the ages of all rows comparable.
 */
#include "app/fleet_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/json_writer.h"

namespace dm {

namespace {

// Whole seconds since the record was written, rounded down: 12.9 s gives 12. A record stamped by a
// clock running ahead of `now` would give a negative age, so it counts as 0.
int64_t AgeSeconds(const HostRecord& h, Time now) {
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - h.last_seen).count());
}

// Binary units, divided as doubles to keep the fraction: 1610612736 bytes are 1.50 GB in the
// table.
double GB(int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1LL << 30); }
double MB(int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1LL << 20); }

}  // namespace

std::string FormatFleetTable(const std::vector<HostRecord>& hosts, Time now) {
  if (hosts.empty()) return "No hosts reporting.\n";
  // Starts at the length of "HOST" and grows to the longest id, so that the header and the rows
  // line up.
  size_t width = 4;
  for (const HostRecord& h : hosts) width = std::max(width, h.host_id.size());
  std::string out = fmt::format("{:<{}}  {:>8}  {:>4}  {:>8}  {:>9}  {:>8}  {:>11}  {:<21}  {}\n",
                                "HOST", width, "DATASETS", "HELD", "USED GB", "BUDGET GB",
                                "FREE GB", "INCOMING MB", "HTTP", "SEEN");
  for (const HostRecord& h : hosts) {
    // The column widths must match those of the header above. They are minimums: a longer value is
    // printed whole and pushes the rest of its row to the right.
    out += fmt::format(
        "{:<{}}  {:>8}  {:>4}  {:>8.2f}  {:>9.2f}  {:>8.2f}  {:>11.2f}  {:<21}  {}s ago\n",
        h.host_id, width, h.datasets, h.held, GB(h.used_bytes), GB(h.budget_bytes),
        GB(h.free_bytes), MB(h.incoming_bytes), h.http_addr.empty() ? "-" : h.http_addr,
        AgeSeconds(h, now));
  }
  return out;
}

std::string FleetDocument(const Result<std::vector<HostRecord>>& hosts, Time now) {
  JSONWriter w(kLogJSON);
  w.BeginObject().Key("hosts").BeginArray();
  if (hosts.ok()) {
    for (const HostRecord& h : *hosts) {
      w.BeginObject();
      w.Key("host_id").String(h.host_id);
      w.Key("datasets").Int(h.datasets);
      w.Key("held").Int(h.held);
      w.Key("used_bytes").Int(h.used_bytes);
      w.Key("budget_bytes").Int(h.budget_bytes);
      w.Key("free_bytes").Int(h.free_bytes);
      w.Key("incoming_bytes").Int(h.incoming_bytes);
      w.Key("version").String(h.version);
      w.Key("http_addr").OptString(h.http_addr.empty() ? std::nullopt
                                                       : std::optional<std::string>(h.http_addr));
      w.Key("last_seen").String(FormatRFC3339NanoUTC(h.last_seen));
      w.Key("age_seconds").Int(AgeSeconds(h, now));
      w.EndObject();
    }
  }
  w.EndArray().Key("error").OptString(
      hosts.ok() ? std::nullopt : std::optional<std::string>(hosts.error().message()));
  return std::move(w.EndObject()).Line();
}

// An empty list stands for no stale copy, no version store and a failed read alike, so a caller
// cannot tell these apart, and a locate answer does not fail over its staleness part.
std::vector<std::string> StaleHosts(DataManager& manager, const std::string& name) {
  if (manager.dataset_versions() == nullptr) return {};
  Result<std::vector<std::string>> stale =
      StaleCopies(manager.context(), *manager.dataset_versions(), name);
  return stale.ok() ? std::move(*stale) : std::vector<std::string>();
}

std::string LocateDocument(const std::string& dataset,
                           const Result<std::vector<std::string>>& hosts,
                           const std::vector<std::string>& stale) {
  JSONWriter w(kLogJSON);
  w.BeginObject().Key("dataset").String(dataset).Key("hosts").BeginArray();
  if (hosts.ok()) {
    for (const std::string& h : *hosts) w.String(h);
  }
  w.EndArray().Key("stale").BeginArray();
  if (hosts.ok()) {
    // Walks the holders, not `stale`, so the list is a subset of "hosts" in the same order:
    // holders a, b with stale c, b give only b.
    for (const std::string& h : *hosts) {
      if (std::find(stale.begin(), stale.end(), h) != stale.end()) w.String(h);
    }
  }
  w.EndArray().Key("error").OptString(
      hosts.ok() ? std::nullopt : std::optional<std::string>(hosts.error().message()));
  return std::move(w.EndObject()).Line();
}

}  // namespace dm
