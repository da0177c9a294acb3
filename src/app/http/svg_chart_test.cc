#include "app/http/svg_chart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace dm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The width="..." of each <rect> of `css_class`.
std::vector<double> Widths(const std::string& svg, const std::string& css_class) {
  std::vector<double> out;
  const std::regex re("<rect class=\"" + css_class +
                      "\" x=\"[0-9.]+\" y=\"0\" width=\"([0-9.]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stod((*it)[1]));
  }
  return out;
}

TEST(StackedBarSvg, SegmentsShareTheWidthAndTheMarkerCanWidenTheScale) {
  StackedBar bar{"disk",
                 "Disk",
                 "Datasets 1 GiB",
                 {{"Datasets", 1, "ds"}, {"Partial", 1, "part"}, {"Free", 2, "free"}},
                 2,
                 "Budget"};
  std::string svg = StackedBarSvg(bar);
  EXPECT_EQ(Widths(svg, "ds"), std::vector<double>{250});
  EXPECT_EQ(Widths(svg, "part"), std::vector<double>{250});
  EXPECT_EQ(Widths(svg, "free"), std::vector<double>{500});
  EXPECT_THAT(svg, HasSubstr("x1=\"500.00\""));  // the budget at 2 of 4
  EXPECT_THAT(svg, HasSubstr("role=\"img\" aria-labelledby=\"disk-t disk-d\""));
  EXPECT_THAT(svg, HasSubstr("<desc id=\"disk-d\">Datasets 1 GiB</desc>"));

  // A budget beyond everything: the bar spans the budget.
  bar.segments = {{"Datasets", 1, "ds"}, {"Free", -5, "free"}};
  bar.marker = 4;
  svg = StackedBarSvg(bar);
  EXPECT_EQ(Widths(svg, "ds"), std::vector<double>{250});
  EXPECT_TRUE(Widths(svg, "free").empty());      // a negative segment draws nothing
  EXPECT_THAT(svg, HasSubstr("x1=\"999.00\""));  // kept inside the box

  // A sliver of a large disk stays visible, and the marker stays within
  // the segment its value falls in.
  bar.segments = {{"Datasets", 1, "ds"}, {"Free", 9999, "free"}};
  bar.marker = 2;
  svg = StackedBarSvg(bar);
  ASSERT_EQ(Widths(svg, "ds").size(), 1u);
  EXPECT_NEAR(Widths(svg, "ds")[0], 8, 0.1);
  EXPECT_NEAR(Widths(svg, "free")[0], 992, 0.1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("x1=\"([0-9.]+)\"")));
  EXPECT_GT(std::stod(m[1]), 8);
  EXPECT_LT(std::stod(m[1]), 8.2);

  // Nothing at all still draws an empty, labelled bar.
  svg = StackedBarSvg(StackedBar{"e", "Empty", "Nothing", {}, std::nullopt, ""});
  EXPECT_THAT(svg, HasSubstr("<title id=\"e-t\">Empty</title>"));
  EXPECT_THAT(svg, Not(HasSubstr("<line")));
}

TEST(LineChartSvg, GapsBreakTheLineAndTheLimitShowsOnlyNearTheData) {
  LineChart chart;
  chart.id = "u";
  chart.title = "Used <bytes>";
  chart.desc = "3 samples";
  chart.x_from = 0;
  chart.x_to = 600;
  chart.max_step = 120;
  chart.points = {{0, 10}, {60, 20}, {400, 30}, {700, 99}};  // the last lies outside the range
  chart.limit = 40;
  chart.limit_label = "Budget";
  std::string svg = LineChartSvg(chart);
  EXPECT_THAT(svg, HasSubstr("<title id=\"u-t\">Used &lt;bytes&gt;</title>"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("<path class=\"line\" d=\"([^\"]*)\"")));
  const std::string d = m[1];
  EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2) << d;  // the gap from 60 to 400
  EXPECT_EQ(std::count(d.begin(), d.end(), 'L'), 1) << d;
  EXPECT_THAT(svg, HasSubstr("class=\"limit\""));

  // A limit far above the data would flatten the line: left out.
  chart.limit = 1000;
  EXPECT_THAT(LineChartSvg(chart), Not(HasSubstr("class=\"limit\"")));

  // No points: axes and text, no line.
  chart.points.clear();
  svg = LineChartSvg(chart);
  EXPECT_THAT(svg, Not(HasSubstr("class=\"line\"")));
  EXPECT_THAT(svg, HasSubstr("<desc id=\"u-d\">3 samples</desc>"));
}

}  // namespace
}  // namespace dm
