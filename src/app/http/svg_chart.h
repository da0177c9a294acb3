// The charts of the daemon's pages, drawn as inline SVG: a stacked bar
// (the disk against its budget) and a line chart (a series over time).
// Each chart carries a <title> and a <desc> (its text alternative, named by
// aria-labelledby) and scales to the width of its container; colours come
// from the page's style sheet through the class names given. Every text
// is escaped. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dm {

struct BarSegment {
  std::string label;
  int64_t value = 0;
  std::string css_class;
};

struct StackedBar {
  std::string id;  // unique in the page; prefixes the title's and desc's ids
  std::string title;
  std::string desc;
  std::vector<BarSegment> segments;  // left to right; negative values count as 0
  // A vertical line at this value from the left end (the budget).
  std::optional<int64_t> marker;
  std::string marker_label;
};

// The bar spans the sum of the segments, or the marker when it lies
// beyond them. Widths are proportional, except that a segment that is not
// empty is never drawn thinner than 0.8% of the bar; the marker sits at its
// value within the segment it falls in.
std::string StackedBarSvg(const StackedBar& bar);

struct ChartPoint {
  int64_t x = 0;
  int64_t y = 0;
};

struct LineChart {
  std::string id;
  std::string title;
  std::string desc;
  std::vector<ChartPoint> points;  // in ascending x
  int64_t x_from = 0;
  int64_t x_to = 0;
  // Points further apart than this are not joined (the series had a gap).
  int64_t max_step = 0;
  // A dashed horizontal line (the budget), drawn when it lies within twice
  // the highest point.
  std::optional<int64_t> limit;
  std::string limit_label;
  // The axis top is a round number (1, 2 or 5 times a power of ten) of
  // this unit (1024^3 for GiB, say).
  int64_t y_unit = 1;
  std::function<std::string(int64_t)> y_label;  // axis texts
  std::function<std::string(int64_t)> x_label;
};

std::string LineChartSvg(const LineChart& chart);

}  // namespace dm
