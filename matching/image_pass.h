// One sweep over a full-size image that feeds everything the measures need
// from it: grey grids of several sizes and the channel value counts.
// Internal to the matching room.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "matching/lanczos.h"
#include "platform/image.h"

namespace quillmer::detail {

// How many values of the red, green and blue channels fall into each of 64
// bins of 4 (bin v / 4).
struct ChannelCounts {
  std::array<std::array<std::uint64_t, 64>, 3> n{};
  std::uint64_t pixels = 0;
};

// BT.601 luma in integer arithmetic, the same value to_grey gives.
inline std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// Converts `img` to grey on the fly and resamples it to each of `sizes`
// (results in that order), counting the channel values into `counts` when
// it is not null. With `sizes` empty only the counts are made.
std::vector<GreyImage> sweep_rgb(const RgbImage& img, const std::vector<GridSize>& sizes,
                                 ChannelCounts* counts);

// Resamples a grey image to each of `sizes`.
std::vector<GreyImage> sweep_grey(const GreyImage& img, const std::vector<GridSize>& sizes);

}  // namespace quillmer::detail
