/*
 * Renders a StatusView as the status page, working only from the view it is given.
 * RenderStatusPage joins seven sections in a fixed order, each built by a function that returns a
 * whole section element, and hands the body to RenderPage. Cells and rows take their values as
 * markup, so outside text such as dataset names and jobs goes through HtmlText before it is put
 * in. Missing figures and empty lists have their own wording, so a section appears even when it
 * has nothing to show.
 */
#include "app/http/status_page.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/http/html_text.h"
#include "app/http/page_frame.h"
#include "app/http/page_parts.h"
#include "app/http/svg_chart.h"
#include "app/human_units.h"

namespace dm {
namespace {

constexpr int64_t kDay = 24 * 3600;

// Gives the same figures three times: as bar segments, as a sentence describing the bar and as
// table rows. An unset archive is left out of all three; unset free space loses only its segment,
// while the sentence and the row say that it is unknown.
std::string DiskSection(const StatusView& v) {
  const StatusDisk& d = v.disk;
  std::vector<BarSegment> segments = {{"Datasets", d.datasets_bytes, "ds"},
                                      {"Partial copies", d.partial_bytes, "part"}};
  if (d.archive_bytes) segments.push_back({"Archive", *d.archive_bytes, "arch"});
  if (d.free_bytes) segments.push_back({"Free", *d.free_bytes, "free"});

  std::string desc =
      fmt::format("Datasets {} of a {} budget ({}); partial copies {}", IECBytes(d.datasets_bytes),
                  IECBytes(d.budget_bytes), PagePercent(d.datasets_bytes, d.budget_bytes),
                  IECBytes(d.partial_bytes));
  if (d.archive_bytes) desc += "; archive " + IECBytes(*d.archive_bytes);
  desc += d.free_bytes ? "; free " + IECBytes(*d.free_bytes) : std::string("; free space unknown");
  desc += ".";

  StackedBar bar{"disk",         "Disk use against the budget",
                 desc,           segments,
                 d.budget_bytes, "Budget (max_size_gb): " + IECBytes(d.budget_bytes)};
  std::string out = "<section aria-labelledby=\"disk-h\"><h2 id=\"disk-h\">Disk</h2>";
  out += StackedBarSvg(bar);
  out += "<table class=\"figures\"><caption>The ML data directory's file system</caption><tbody>";
  // Puts value and note in without escaping; the calls below pass only formatted sizes,
  // percentages and fixed words. The key repeats the one in the matching bar segment above, such
  // as "ds", so a change to one must be made to both.
  auto row = [&](std::string_view key, std::string_view label, const std::string& value,
                 const std::string& note) {
    out += fmt::format(
        "<tr><th scope=\"row\"><span class=\"key {}\" aria-hidden=\"true\"></span>{}</th>"
        "<td class=\"num\">{}</td><td>{}</td></tr>",
        key, label, value, note);
  };
  row("ds", "Datasets", IECBytes(d.datasets_bytes),
      PagePercent(d.datasets_bytes, d.budget_bytes) + " of the budget");
  row("part", "Partial copies", IECBytes(d.partial_bytes), "copies under .incoming");
  if (d.archive_bytes) {
    row("arch", "Archive", IECBytes(*d.archive_bytes), "on this file system; not in the budget");
  }
  row("free", "Free", d.free_bytes ? IECBytes(*d.free_bytes) : "unknown", "");
  row("marker", "Budget", IECBytes(d.budget_bytes), "max_size_gb");
  out += "</tbody></table></section>";
  return out;
}

// Returns finished markup for a table cell: one list item per holder with its end time, and the
// job status in brackets only when there is one.
std::string HoldersCell(const StatusDataset& ds) {
  if (ds.holders.empty()) return "<span class=\"muted\">none</span>";
  std::string out = "<ul class=\"plain\">";
  for (const StatusHolder& h : ds.holders) {
    out += "<li>" + HtmlText(h.job);
    if (!h.job_status.empty()) out += " (" + HtmlText(h.job_status) + ")";
    out += " <span class=\"muted\">until " + PageTime(h.ends_at) + "</span></li>";
  }
  return out + "</ul>";
}

std::string DatasetsSection(const StatusView& v) {
  std::string out = "<section aria-labelledby=\"ds-h\"><h2 id=\"ds-h\">Datasets</h2>";
  if (!v.listing_error.empty()) {
    out += "<p class=\"error\">The listing failed: " + HtmlText(v.listing_error) + "</p>";
  }
  // After a failed listing the "No datasets" line is held back, since an empty list then says
  // nothing about what the host has.
  if (v.datasets.empty()) {
    if (v.listing_error.empty()) out += "<p class=\"muted\">No datasets on this host.</p>";
    return out + "</section>";
  }
  int64_t total = 0;
  for (const StatusDataset& d : v.datasets) total += d.size_bytes;
  out += fmt::format(
      "<table class=\"rows\" id=\"datasets\"><caption>{} datasets, {} in all; what the next "
      "cleanup would do comes from its dry-run plan</caption><thead><tr><th scope=\"col\">Name"
      "</th><th scope=\"col\" class=\"num\">Size</th><th scope=\"col\">Last access</th>"
      "<th scope=\"col\">Held by</th><th scope=\"col\">Next cleanup</th></tr></thead><tbody>",
      v.datasets.size(), IECBytes(total));
  for (const StatusDataset& d : v.datasets) {
    // Picks the class from the wording that NextCleanupTexts produces, so the two must change
    // together. "kept: held by job-7" becomes ok and "archived for age", which the next cleanup
    // would do, becomes warn. "archived for age in 3 h" contains " in " and lies in the future, so
    // it gets no class, as does "next for size". "kept" is tested first, so a job name containing
    // " in " does no harm.
    std::string plan_class = d.next_cleanup.rfind("kept", 0) == 0 ? "ok"
                             : d.next_cleanup.rfind("archived", 0) == 0 &&
                                     d.next_cleanup.find(" in ") == std::string::npos
                                 ? "warn"
                                 : "";
    out += "<tr><th scope=\"row\">" + HtmlText(d.name) + "</th>";
    out += PageCell("Size", IECBytes(d.size_bytes), "num");
    out += PageCell("Last access", PageAgo(v.now, d.last_access));
    out += PageCell("Held by", HoldersCell(d));
    out += PageCell("Next cleanup", plan_class.empty() ? HtmlText(d.next_cleanup)
                                                       : "<span class=\"" + plan_class + "\">" +
                                                             HtmlText(d.next_cleanup) + "</span>");
    out += "</tr>";
  }
  return out + "</tbody></table></section>";
}

std::string CopiesSection(const StatusView& v) {
  std::string out = "<section aria-labelledby=\"cp-h\"><h2 id=\"cp-h\">Copies in progress</h2>";
  if (v.copies.empty()) return out + "<p class=\"muted\">Nothing is being copied.</p></section>";
  out +=
      "<table class=\"rows\" id=\"copies\"><caption>Staged under .incoming against the size on "
      "the NAS</caption><thead><tr><th scope=\"col\">Dataset</th><th scope=\"col\">Job</th>"
      "<th scope=\"col\">Copied</th><th scope=\"col\" class=\"num\">Rate</th>"
      "<th scope=\"col\" class=\"num\">Time left</th></tr></thead><tbody>";
  for (const StatusCopy& c : v.copies) {
    std::string copied;
    if (c.total_bytes > 0) {
      // The bar's value is capped at the total, as the staged bytes may exceed the recorded size:
      // 105 bytes staged against 100 draws a full bar, while the text beside it still gives the
      // 105.
      const int64_t shown = std::min(c.staged_bytes, c.total_bytes);
      copied = fmt::format(
          "<progress max=\"{}\" value=\"{}\" aria-label=\"{} copied\"></progress> {} of {} ({})",
          c.total_bytes, shown, HtmlText(c.name), IECBytes(c.staged_bytes), IECBytes(c.total_bytes),
          PagePercent(shown, c.total_bytes));
    } else {
      copied = IECBytes(c.staged_bytes) + " (size on the NAS unknown)";
    }
    // Both cells start with the wording for a copy that is not running; the branches below replace
    // it where a running copy has more to tell.
    std::string rate = "<span class=\"muted\">stopped</span>";
    std::string eta = c.running ? "unknown" : "<span class=\"muted\">left by an ended fetch</span>";
    if (c.running && c.bytes_per_second > 0) {
      rate = IECBytes(static_cast<int64_t>(c.bytes_per_second)) + "/s";
      // The time left is the remaining bytes over the mean rate: 1000 bytes in all with 400 staged
      // at 20 a second leaves 600 / 20 = 30 seconds. The outer test for a rate above zero keeps
      // this division valid.
      if (c.total_bytes > c.staged_bytes) {
        eta = ClockDuration(static_cast<int64_t>(
            static_cast<double>(c.total_bytes - c.staged_bytes) / c.bytes_per_second));
      } else {
        eta = "verifying";
      }
    } else if (c.running) {
      // GatherStatus sets a rate only once bytes are staged and the clock has moved past the
      // start, so a copy that has just begun lands here.
      rate = "starting";
    }
    out += "<tr><th scope=\"row\">" + HtmlText(c.name) + "</th>";
    out +=
        PageCell("Job", c.job.empty() ? "<span class=\"muted\">unknown</span>" : HtmlText(c.job));
    out += PageCell("Copied", copied);
    out += PageCell("Rate", rate, "num");
    out += PageCell("Time left", eta, "num");
    out += "</tr>";
  }
  return out + "</tbody></table></section>";
}

// Keeps the samples of the last 24 hours, both ends included, and presents them as a sentence and
// as a line chart. With no samples the sentence says so, and the chart is still drawn with its
// budget line.
std::string UsageSection(const StatusView& v) {
  std::string out =
      "<section aria-labelledby=\"use-h\"><h2 id=\"use-h\">Used bytes, last 24 hours</h2>";
  const int64_t from = v.now - kDay;
  std::vector<ChartPoint> points;
  // Starts at the maximum so that the first sample kept replaces it. It is printed only when there
  // is at least one point, so the start value never reaches the page.
  int64_t low = INT64_MAX;
  int64_t high = 0;
  for (const UsageSample& s : v.usage) {
    if (s.at < from || s.at > v.now) continue;
    points.push_back({s.at, s.used_bytes});
    low = std::min(low, s.used_bytes);
    high = std::max(high, s.used_bytes);
  }
  std::string desc;
  if (points.empty()) {
    desc = "No samples yet; the daemon samples the used bytes once a minute.";
  } else {
    // Takes the first point as the oldest and the last as the current value, so the samples must
    // come in time order. Nothing here sorts them.
    desc = fmt::format("{} samples from {} to {}: now {}, lowest {}, highest {}; budget {}.",
                       points.size(), PageTime(points.front().x), PageTime(points.back().x),
                       IECBytes(points.back().y), IECBytes(low), IECBytes(high),
                       IECBytes(v.disk.budget_bytes));
  }
  LineChart chart;
  chart.id = "usage";
  chart.title = "Used bytes over the last 24 hours";
  chart.desc = desc;
  // The points are moved away here, so the sentence that reads front and back has to be formatted
  // before this.
  chart.points = std::move(points);
  chart.x_from = from;
  chart.x_to = v.now;
  chart.max_step = 5 * 60;
  chart.limit = v.disk.budget_bytes;
  chart.limit_label = "Budget: " + IECBytes(v.disk.budget_bytes);
  // Finds the largest power of 1024 that does not exceed the highest sample, up to 1 TiB. For 3
  // GiB, high >> 10 is 3 MiB, so unit steps from 1 to 1 KiB, 1 MiB and 1 GiB and stops there.
  // Comparing with the shifted value avoids multiplying the unit past the sample, and a highest
  // value of 0 leaves the unit at 1.
  int64_t unit = 1;
  while (unit <= (high >> 10) && unit < (int64_t{1} << 40)) unit <<= 10;
  chart.y_unit = unit;
  chart.y_label = [](int64_t y) { return IECBytes(y); };
  // Copies now into the lambda, so the label function holds no reference to the view. A point an
  // hour back passes 3600 to RoughSpan, while the right edge reads "now".
  chart.x_label = [now = v.now](int64_t x) {
    return x >= now ? std::string("now") : RoughSpan(now - x) + " ago";
  };
  // The sentence stands in the caption as well as in the chart, so the figures can be read without
  // the drawing.
  out += "<figure id=\"usage-figure\" style=\"margin:0\">" + LineChartSvg(chart) +
         "<figcaption class=\"muted\">" + HtmlText(desc) + "</figcaption></figure></section>";
  return out;
}

// The source, when there is one, goes on a second line under the origin. Both are escaped here, so
// the result can go straight into a cell.
std::string OriginMarkup(const StatusFetch& f) {
  std::string out = HtmlText(f.origin);
  if (!f.source.empty()) out += "<br><span class=\"muted\">from " + HtmlText(f.source) + "</span>";
  return out;
}

std::string FetchesSection(const StatusView& v) {
  std::string out = "<section aria-labelledby=\"fe-h\"><h2 id=\"fe-h\">Last fetches</h2>";
  if (v.fetches.empty()) {
    return out + "<p class=\"muted\">No fetch recorded for this host.</p></section>";
  }
  out += fmt::format(
      "<table class=\"rows\" id=\"fetches\"><caption>The latest {}: \"{}\" rows are fetches "
      "asked of this daemon; \"{}\" rows are the last copy of a dataset on this host as its "
      "transfer record tells (a fetch from the command line, say; in a fleet sharing one Redis "
      "the copy may have been another host's)</caption><thead><tr>"
      "<th scope=\"col\">Dataset</th><th scope=\"col\">Job</th><th scope=\"col\">Outcome</th>"
      "<th scope=\"col\">Started</th><th scope=\"col\" class=\"num\">Took</th>"
      "<th scope=\"col\" class=\"num\">Size</th><th scope=\"col\">Recorded by</th></tr>"
      "</thead><tbody>",
      v.fetches.size(), kFetchFromApi, kFetchFromTransfer);
  for (const StatusFetch& f : v.fetches) {
    out += "<tr><th scope=\"row\">" + HtmlText(f.dataset) + "</th>";
    out += PageCell("Job", HtmlText(f.job));
    out += PageCell("Outcome", OutcomeMarkup(f.outcome, f.error));
    out += PageCell("Started", PageAgo(v.now, f.started_at));
    // Adding 0.5 before the cast rounds to the nearest second: 2.6 becomes 3, where the cast alone
    // would give 2. A duration that is not above zero shows a dash.
    out += PageCell("Took",
                    f.duration_seconds > 0
                        ? ClockDuration(static_cast<int64_t>(f.duration_seconds + 0.5))
                        : std::string("<span class=\"muted\">-</span>"),
                    "num");
    out += PageCell("Size", f.size_bytes > 0 ? IECBytes(f.size_bytes) : "-", "num");
    out += PageCell("Recorded by", OriginMarkup(f));
    out += "</tr>";
  }
  return out + "</tbody></table></section>";
}

std::string CleanupsSection(const StatusView& v) {
  std::string out = "<section aria-labelledby=\"cl-h\"><h2 id=\"cl-h\">Last cleanups</h2>";
  if (v.cleanups.empty()) {
    return out + "<p class=\"muted\">No cleanup has run since the daemon started.</p></section>";
  }
  out +=
      "<table class=\"rows\" id=\"cleanups\"><thead><tr><th scope=\"col\">When</th>"
      "<th scope=\"col\">Outcome</th><th scope=\"col\" class=\"num\">Archived</th></tr></thead>"
      "<tbody>";
  for (const StatusCleanup& c : v.cleanups) {
    out += "<tr><th scope=\"row\">" + PageAgo(v.now, c.at) + "</th>";
    // The flag is turned into an outcome word so that cleanups can share OutcomeMarkup with the
    // fetches. GatherStatus leaves the error empty for a cleanup that succeeded.
    out += PageCell("Outcome", OutcomeMarkup(c.ok ? "completed" : "failed", c.error));
    out += PageCell("Archived", std::to_string(c.archived), "num");
    out += "</tr>";
  }
  return out + "</tbody></table></section>";
}

std::string ReclaimSection(const StatusView& v) {
  std::string out = "<section aria-labelledby=\"rc-h\"><h2 id=\"rc-h\">Lease reclamation</h2>";
  // An unset value means that no pass has been recorded, which differs from a pass that walked no
  // keys: that one still lists its figures, zeros included.
  if (!v.reclaim) {
    return out +
           "<p class=\"muted\">No pass has run yet (the first runs a minute after start)."
           "</p></section>";
  }
  const StatusReclaim& r = *v.reclaim;
  out += "<dl class=\"figures\" id=\"reclaim\">";
  // Inserts the value as markup, so the error text below is escaped before it is passed in.
  auto item = [&](std::string_view term, const std::string& value) {
    out += fmt::format("<dt>{}</dt><dd>{}</dd>", term, value);
  };
  item("Last pass took", fmt::format("{:.3f} s", r.duration_seconds));
  item("Task keys walked", std::to_string(r.keys));
  item("Tasks requeued", std::to_string(r.requeued));
  item("Tasks dead-lettered", std::to_string(r.dead_lettered));
  item("Left for the next pass", std::to_string(r.skipped));
  if (!r.error.empty()) item("Error", "<span class=\"bad\">" + HtmlText(r.error) + "</span>");
  return out + "</dl></section>";
}

}  // namespace

std::string RenderStatusPage(const StatusView& view, const PageViewer& viewer) {
  // The ages in the sections count from this same view.now and not from the moment of rendering,
  // so they agree with the time printed here.
  std::string body = "<p class=\"muted\">As of " + PageTime(view.now) +
                     fmt::format("; age limit {} h.</p>", view.max_age_hours);
  body += DiskSection(view);
  body += DatasetsSection(view);
  body += CopiesSection(view);
  body += UsageSection(view);
  body += FetchesSection(view);
  body += CleanupsSection(view);
  body += ReclaimSection(view);
  PageFrame frame{"data_manager · " + view.host, view.host, "/", view.fleet, kStatusRefreshSeconds};
  return RenderPage(frame, viewer, body);
}

}  // namespace dm
