// Decoded images as the rest of the system sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmer {

// width × height pixels (each at least 1), rows from the top, 3 bytes a
// pixel: red, green, blue. No alpha.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // size width * height * 3

  const std::uint8_t* pixel(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// One 8-bit channel, rows from the top.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> px;  // size width * height

  std::uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

}  // namespace quillmer
