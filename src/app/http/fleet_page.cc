/*
 * Renders a gathered FleetPageView as HTML, without reading anything itself. RenderFleetPage puts
 * the time and any read error on top, then the hosts table and the datasets table, and wraps the
 * result in the common page frame. The small cell functions return finished markup, so each
 * escapes the card text it places before the section function puts it in a row. Both sections are
 * rendered even after a failed read, so what the other read found still shows.
 */
#include "app/http/fleet_page.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/http/fleet_gather.h"
#include "app/http/html_text.h"
#include "app/http/page_frame.h"
#include "app/http/page_parts.h"
#include "app/http/status_page.h"
#include "app/http/svg_chart.h"
#include "app/human_units.h"

namespace dm {
namespace {

// "files:0123abcd" of "files:0123abcd…": enough to tell versions apart.
std::string ShortVersion(const std::string& version) {
  // Keeps the prefix through the colon and eight characters after it: in "files:0123456789abcdef"
  // the colon is at 5, so keep is 6 + 8 = 14 and the result is "files:01234567". Without a colon
  // the first eight characters stay, and a shorter version is returned whole.
  const size_t colon = version.find(':');
  const size_t keep = (colon == std::string::npos ? 0 : colon + 1) + 8;
  return version.size() <= keep ? version : version.substr(0, keep);
}

std::string DiskWords(const HostRecord& h) {
  std::string out = IECBytes(h.used_bytes) + " used";
  // A budget of 0 means none is set, so the share is left out; this also keeps a zero divisor away
  // from PagePercent.
  if (h.budget_bytes > 0) {
    out += fmt::format(" of a {} budget ({})", IECBytes(h.budget_bytes),
                       PagePercent(h.used_bytes, h.budget_bytes));
  }
  out += "; " + IECBytes(h.free_bytes) + " free";
  if (h.incoming_bytes > 0) out += "; " + IECBytes(h.incoming_bytes) + " incoming";
  return out + ".";
}

// The same words serve as the bar's text alternative and as the visible line under it, so the two
// cannot differ. The index goes into the bar's id ("host0", "host1"), which keeps the element ids
// derived from it distinct within the page.
std::string DiskCell(const FleetPageHost& h, size_t index) {
  const HostRecord& c = h.card;
  const std::string words = DiskWords(c);
  StackedBar bar{fmt::format("host{}", index),
                 "Disk of " + c.host_id,
                 words,
                 {{"Datasets", c.used_bytes, "ds"},
                  {"Incoming", c.incoming_bytes, "part"},
                  {"Free", c.free_bytes, "free"}},
                 c.budget_bytes > 0 ? std::optional<int64_t>(c.budget_bytes) : std::nullopt,
                 "Budget (max_size_gb): " + IECBytes(c.budget_bytes)};
  return "<div class=\"hostbar\">" + StackedBarSvg(bar) + "</div><span class=\"disk-words\">" +
         HtmlText(words) + "</span>";
}

std::string CardCell(const FleetPageView& v, const FleetPageHost& h) {
  std::string out = PageAgo(v.now, h.card.last_seen.UnixSeconds());
  if (h.stale) {
    // The span is the threshold, not this card's age, which PageAgo has already given.
    out += fmt::format(" <span class=\"warn stale\">stale: no report for over {}</span>",
                       RoughSpan(kStaleCardSeconds));
  }
  return out;
}

// Three outcomes: no address reads "not serving", an address HostLink refuses appears as escaped
// text, and a plain one becomes a link. A card's address thus never becomes a link target without
// passing HostLink.
std::string HttpCell(const HostRecord& c) {
  if (c.http_addr.empty()) return "<span class=\"muted\">not serving</span>";
  const std::string href = HostLink(c.http_addr);
  if (href.empty()) return HtmlText(c.http_addr);
  return "<a href=\"" + HtmlText(href) + "\">" + HtmlText(c.http_addr) + "</a>";
}

std::string HostsSection(const FleetPageView& v) {
  std::string out = "<section aria-labelledby=\"hosts-h\"><h2 id=\"hosts-h\">Hosts</h2>";
  if (v.hosts.empty()) {
    return out + "<p class=\"muted\">No host has reported to the registry.</p></section>";
  }
  // Counted ahead of the rows because the caption, which comes first in the table, names the
  // number; with none stale the caption leaves it out.
  const size_t stale = static_cast<size_t>(std::count_if(
      v.hosts.begin(), v.hosts.end(), [](const FleetPageHost& h) { return h.stale; }));
  out += fmt::format(
      "<table class=\"rows\" id=\"hosts\"><caption>{} hosts in the registry{}; each card is "
      "what the host last reported of itself</caption><thead><tr><th scope=\"col\">Host</th>"
      "<th scope=\"col\">Disk</th><th scope=\"col\" class=\"num\">Datasets</th>"
      "<th scope=\"col\" class=\"num\">Held</th><th scope=\"col\" class=\"num\">Incoming</th>"
      "<th scope=\"col\">Version</th><th scope=\"col\">Card</th><th scope=\"col\">HTTP</th>"
      "</tr></thead><tbody>",
      v.hosts.size(), stale == 0 ? "" : fmt::format(", {} stale", stale));
  // Counts by index because DiskCell needs the row's position for its bar id.
  for (size_t i = 0; i < v.hosts.size(); ++i) {
    const FleetPageHost& h = v.hosts[i];
    const HostRecord& c = h.card;
    out += h.stale ? "<tr class=\"stale\">" : "<tr>";
    out += "<th scope=\"row\">" + HtmlText(c.host_id);
    if (c.host_id == v.host) out += " <span class=\"muted\">(this host)</span>";
    out += "</th>";
    out += PageCell("Disk", DiskCell(h, i));
    out += PageCell("Datasets", std::to_string(c.datasets), "num");
    out += PageCell("Held", std::to_string(c.held), "num");
    out += PageCell("Incoming", IECBytes(c.incoming_bytes), "num");
    out += PageCell("Version", c.version.empty() ? "<span class=\"muted\">unknown</span>"
                                                 : HtmlText(c.version));
    out += PageCell("Card", CardCell(v, h));
    out += PageCell("HTTP", HttpCell(c));
    out += "</tr>";
  }
  return out + "</tbody></table></section>";
}

// An empty list gets a sentence in place of an empty list element. The version is shortened for
// reading while its title keeps the full text. The two marks are independent, so a copy can be
// both stale and on a host that is not reporting.
std::string CopiesCell(const FleetPageDataset& d) {
  if (d.copies.empty()) return "<span class=\"muted\">no host holds a verified copy</span>";
  std::string out = "<ul class=\"plain\">";
  for (const FleetPageCopy& c : d.copies) {
    out += "<li>" + HtmlText(c.host);
    if (!c.version.empty()) {
      out += " <span class=\"muted\" title=\"" + HtmlText(c.version) + "\">" +
             HtmlText(ShortVersion(c.version)) + "</span>";
    }
    if (c.stale) out += " <span class=\"warn stale\">stale copy</span>";
    if (!c.reporting) out += " <span class=\"muted\">(host not reporting)</span>";
    out += "</li>";
  }
  return out + "</ul>";
}

std::string DatasetsSection(const FleetPageView& v) {
  std::string out =
      "<section aria-labelledby=\"fds-h\"><h2 id=\"fds-h\">Datasets across the fleet</h2>";
  if (v.datasets.empty()) {
    return out + "<p class=\"muted\">No host has recorded a copy.</p></section>";
  }
  // The total exceeds the rows only when the gathering cut the list, and then the caption says so:
  // 2 rows of a total of 3 read "the first 2 of 3 datasets by name".
  std::string shown =
      v.datasets_total > v.datasets.size()
          ? fmt::format("the first {} of {} datasets by name", v.datasets.size(), v.datasets_total)
          : fmt::format("{} datasets", v.datasets.size());
  out += "<table class=\"rows\" id=\"fleet-datasets\"><caption>" + shown +
         "; a copy is stale when its version is not the one last read on the NAS</caption>"
         "<thead><tr><th scope=\"col\">Dataset</th><th scope=\"col\" class=\"num\">Copies</th>"
         "<th scope=\"col\">Held on</th></tr></thead><tbody>";
  for (const FleetPageDataset& d : v.datasets) {
    out += "<tr><th scope=\"row\">" + HtmlText(d.name) + "</th>";
    out += PageCell("Copies", std::to_string(d.copies.size()), "num");
    out += PageCell("Held on", CopiesCell(d));
    out += "</tr>";
  }
  return out + "</tbody></table></section>";
}

}  // namespace

std::string HostLink(const std::string& http_addr) {
  if (http_addr.empty()) return "";
  // A list of allowed characters, so a slash, '@', quote, blank or parenthesis refuses the whole
  // address instead of being cleaned out of it. Only the characters are checked: a string such as
  // "::" passes, though it names no host.
  for (char ch : http_addr) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == ':' ||
                       ch == '[' || ch == ']';
    if (!plain) return "";
  }
  return "http://" + http_addr + "/";
}

std::string RenderFleetPage(const FleetPageView& view, const PageViewer& viewer) {
  std::string body = "<p class=\"muted\">As of " + PageTime(view.now) +
                     "; from the registry in Redis that every host writes to.</p>";
  if (!view.error.empty()) {
    body += "<p class=\"error\">The registry could not be read: " + HtmlText(view.error) + "</p>";
  }
  body += HostsSection(view);
  body += DatasetsSection(view);
  PageFrame frame{"Fleet · data_manager · " + view.host, view.host, "/fleet", true,
                  kStatusRefreshSeconds};
  return RenderPage(frame, viewer, body);
}

}  // namespace dm
