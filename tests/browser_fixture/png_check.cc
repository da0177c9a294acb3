/*
 * Decodes a PNG from memory to 8-bit RGB with libpng's simplified API, then tallies the pixels by
 * packed colour to get the distinct colours and the share outside the most common one.
 */
#include "png_check.h"

#include <png.h>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace dm::testing_browser {

Result<PngFigures> MeasurePng(const std::string& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return Error(std::string("not a PNG: ") + image.message);
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    return Error(std::string("unreadable PNG: ") + image.message);
  }
  PngFigures f;
  f.width = image.width;
  f.height = image.height;
  std::unordered_map<uint32_t, size_t> counts;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    const uint32_t rgb =
        (uint32_t{pixels[i]} << 16) | (uint32_t{pixels[i + 1]} << 8) | uint32_t{pixels[i + 2]};
    // Once 4096 colours are known, new ones are ignored while known ones are still counted, which
    // bounds the map.
    if (counts.size() < 4096 || counts.count(rgb) != 0) ++counts[rgb];
  }
  size_t most = 0;
  for (const auto& [rgb, n] : counts) most = std::max(most, n);
  const size_t total = pixels.size() / 3;
  f.colours = counts.size();
  // With 75 of 100 pixels in one colour this gives 0.25; an image without pixels gives 0.
  f.non_background = total == 0 ? 0 : 1.0 - static_cast<double>(most) / static_cast<double>(total);
  return f;
}

}  // namespace dm::testing_browser
