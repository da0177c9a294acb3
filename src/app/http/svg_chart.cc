/*
 * Builds each chart by appending SVG elements to one string: Head writes the opening tag with the
 * title and description, then the chart function adds its shapes and the closing tag. The scale is
 * settled before any shape is drawn, as pieces that pair a value range with a drawn width for the
 * bar, and as the px and py mappings for the line chart. Texts from the caller pass through
 * HtmlText.
 */
#include "app/http/svg_chart.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/http/html_text.h"

namespace dm {
namespace {

// `kind` adds to the class ("chart bar", "chart series").
std::string Head(std::string_view kind, const std::string& id, const std::string& title,
                 const std::string& desc, int width, int height, std::string_view extra) {
  // The title and description ids must match those in aria-labelledby, so all are built from this
  // one escaped id. kind and extra go in unescaped and must bring their own leading space.
  const std::string sid = HtmlText(id);
  return fmt::format(
      "<svg class=\"chart{}\" viewBox=\"0 0 {} {}\" role=\"img\" aria-labelledby=\"{}-t {}-d\"{}>"
      "<title id=\"{}-t\">{}</title><desc id=\"{}-d\">{}</desc>",
      kind, width, height, sid, sid, extra, sid, HtmlText(title), sid, HtmlText(desc));
}

// Nice round ceiling for an axis: 1, 2 or 5 times a power of ten.
int64_t AxisTop(int64_t v) {
  if (v <= 0) return 1;
  // Finds the largest power of ten not above v, then the first multiple that covers v: for 37 the
  // step is 10, 10 and 20 fall short, and the top is 50.
  int64_t step = 1;
  while (step <= v / 10) step *= 10;
  for (int64_t m : {1, 2, 5, 10}) {
    if (step * m >= v) return step * m;
  }
  return step * 10;
}

}  // namespace

std::string StackedBarSvg(const StackedBar& bar) {
  constexpr int kW = 1000;
  constexpr int kH = 40;
  // Every segment that is not empty stays visible (a few datasets on a
  // large disk), so widths are proportional above this floor.
  constexpr double kMinWidth = 8;
  struct Piece {
    // 128 bits, so that adding up int64_t values cannot overflow.
    __int128 from, to;  // in values
    double width;
    const BarSegment* segment;  // null: the stretch up to a marker beyond the end
  };
  std::vector<Piece> pieces;
  __int128 sum = 0;
  for (const BarSegment& s : bar.segments) {
    const int64_t v = std::max<int64_t>(s.value, 0);
    // Without empty segments, each piece has a range above zero and so does sum, which the
    // divisions below rely on.
    if (v == 0) continue;
    pieces.push_back({sum, sum + v, 0, &s});
    sum += v;
  }
  if (bar.marker && *bar.marker > sum) {
    pieces.push_back({sum, *bar.marker, 0, nullptr});
    sum = *bar.marker;
  }
  double total = 0;
  for (Piece& p : pieces) {
    // Values 1 and 9999 give 0.1, raised to 8, and 999.9. Their total of 1007.9 is then scaled
    // back to 1000, leaving about 7.94 and 992.06.
    p.width =
        std::max(kMinWidth, static_cast<double>(p.to - p.from) * kW / static_cast<double>(sum));
    total += p.width;
  }
  for (Piece& p : pieces) p.width *= kW / total;
  // Where a value lies on the drawn bar.
  auto x_of = [&pieces](__int128 v) {
    // Follows the drawn widths, not the plain share of sum: with values 1 and 9999, a marker at 2
    // lands at about 8.04, inside the second piece, where plain proportion would give 0.2, inside
    // the first.
    double x = 0;
    for (const Piece& p : pieces) {
      if (v <= p.to) {
        return x + p.width * static_cast<double>(v - p.from) / static_cast<double>(p.to - p.from);
      }
      x += p.width;
    }
    return x;
  };

  std::string out =
      Head(" bar", bar.id, bar.title, bar.desc, kW, kH, " preserveAspectRatio=\"none\"");
  out += fmt::format("<rect class=\"bar-bg\" x=\"0\" y=\"0\" width=\"{}\" height=\"{}\"/>", kW, kH);
  double x = 0;
  for (const Piece& p : pieces) {
    if (p.segment != nullptr) {
      out += fmt::format(
          "<rect class=\"{}\" x=\"{:.2f}\" y=\"0\" width=\"{:.2f}\" height=\"{}\"><title>{}</title>"
          "</rect>",
          HtmlText(p.segment->css_class), x, p.width, kH, HtmlText(p.segment->label));
    }
    x += p.width;
  }
  if (bar.marker) {
    // A line right on the edge would lose part of its stroke outside the view box, so 1000 becomes
    // 999.
    const double mx = std::clamp<double>(x_of(*bar.marker), 1, kW - 1);
    out += fmt::format(
        "<line class=\"marker\" x1=\"{:.2f}\" y1=\"0\" x2=\"{:.2f}\" y2=\"{}\" "
        "vector-effect=\"non-scaling-stroke\"><title>{}</title></line>",
        mx, mx, kH, HtmlText(bar.marker_label));
  }
  out += "</svg>";
  return out;
}

std::string LineChartSvg(const LineChart& chart) {
  constexpr int kW = 640;
  constexpr int kH = 220;
  constexpr int kLeft = 120;
  constexpr int kRight = 8;
  constexpr int kTop = 10;
  constexpr int kBottom = 26;
  constexpr int kPlotW = kW - kLeft - kRight;
  constexpr int kPlotH = kH - kTop - kBottom;

  int64_t high = 0;
  for (const ChartPoint& p : chart.points) high = std::max(high, p.y);
  // Halving the limit, not doubling high, avoids overflow. With a high of 99, a limit of 40 is
  // drawn and one of 1000 is not.
  const bool show_limit = chart.limit && *chart.limit > 0 && *chart.limit / 2 <= high;
  const int64_t unit = std::max<int64_t>(chart.y_unit, 1);
  const int64_t peak = std::max(high, show_limit ? *chart.limit : int64_t{0});
  // Rounds the peak up to whole units first: 3.2 GiB with a GiB unit counts as 4 and gives an axis
  // up to 5 GiB. A peak of 0 still gives one unit, so py has no zero divisor.
  const int64_t top = AxisTop((peak + unit - 1) / unit) * unit;
  const int64_t span = std::max<int64_t>(chart.x_to - chart.x_from, 1);
  auto px = [&](int64_t x) {
    return kLeft + static_cast<double>(x - chart.x_from) * kPlotW / static_cast<double>(span);
  };
  auto py = [&](int64_t y) {
    // SVG y grows downwards, so 0 maps to 194 and top to 10.
    return kTop + kPlotH - static_cast<double>(y) * kPlotH / static_cast<double>(top);
  };
  auto label = [](const std::function<std::string(int64_t)>& f, int64_t v) {
    return HtmlText(f ? f(v) : std::to_string(v));
  };

  std::string out = Head(" series", chart.id, chart.title, chart.desc, kW, kH, "");
  out += "<g class=\"axis\" aria-hidden=\"true\">";
  for (int64_t y : {int64_t{0}, top / 2, top}) {
    out += fmt::format(
        "<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\"/>"
        "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>",
        kLeft, py(y), kW - kRight, py(y), kLeft - 6, py(y) + 5, label(chart.y_label, y));
  }
  out += fmt::format(
      "<text x=\"{}\" y=\"{}\" text-anchor=\"start\">{}</text>"
      "<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text></g>",
      kLeft, kH - 6, label(chart.x_label, chart.x_from), kW - kRight, kH - 6,
      label(chart.x_label, chart.x_to));
  if (show_limit) {
    out += fmt::format(
        "<line class=\"limit\" x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\"><title>{}</title>"
        "</line>",
        kLeft, py(*chart.limit), kW - kRight, py(*chart.limit), HtmlText(chart.limit_label));
  }
  std::string d;
  const ChartPoint* prev = nullptr;
  for (const ChartPoint& p : chart.points) {
    if (p.x < chart.x_from || p.x > chart.x_to) continue;
    // Points skipped above leave prev alone, so gaps are measured between drawn points. With a
    // max_step of 120, points 60 apart are joined and points 340 apart start a new stretch; 0 or
    // less joins them all.
    const bool join = prev != nullptr && (chart.max_step <= 0 || p.x - prev->x <= chart.max_step);
    d += fmt::format("{}{:.1f} {:.1f}", join ? " L" : (d.empty() ? "M" : " M"), px(p.x), py(p.y));
    prev = &p;
  }
  if (!d.empty()) out += "<path class=\"line\" d=\"" + d + "\"/>";
  // A lone point (or the last one) shows as a dot.
  if (prev != nullptr) {
    out += fmt::format("<circle class=\"dot\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"3\"/>", px(prev->x),
                       py(prev->y));
  }
  out += "</svg>";
  return out;
}

}  // namespace dm
