// Reads a PNG screenshot with libpng and measures what a test asks of it:
// its size, how many distinct colours it has and how much of it differs
// from its most common colour (a blank or failed page has one colour).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace dm::testing_browser {

struct PngFigures {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t colours = 0;         // distinct RGB values (counted up to 4096)
  double non_background = 0;  // share of pixels unlike the most common colour
};

Result<PngFigures> MeasurePng(const std::string& png);

}  // namespace dm::testing_browser
