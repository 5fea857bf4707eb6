#include "matching/picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "matching/lanczos.h"
#include "platform/codec.h"

namespace quillmer {

namespace {

// The JPEG quality of a match picture: a few kilobytes at 320 px, with no
// blocking a person would notice at that size.
constexpr int kPictureQuality = 82;

}  // namespace

RgbImage shrink_to_fit(const RgbImage& img, int max_side) {
  const int longest = std::max(img.width, img.height);
  if (longest <= max_side || img.width < 1 || img.height < 1) return img;
  const double scale = static_cast<double>(max_side) / longest;
  const int w = std::clamp(static_cast<int>(std::lround(img.width * scale)), 1, max_side);
  const int h = std::clamp(static_cast<int>(std::lround(img.height * scale)), 1, max_side);

  // One grey resampler per channel, fed the channel's rows block by block.
  using detail::GreyResampler;
  constexpr int kLanes = GreyResampler::kLanes;
  std::array<std::unique_ptr<GreyResampler>, 3> channels;
  for (auto& c : channels)
    c = std::make_unique<GreyResampler>(img.width, img.height,
                                        std::vector<detail::GridSize>{{w, h}});
  const std::size_t stride = static_cast<std::size_t>(img.width) * 3;
  for (int y0 = 0; y0 < img.height; y0 += kLanes) {
    const int rows = std::min(kLanes, img.height - y0);
    for (int ch = 0; ch < 3; ++ch) {
      float* block = channels[ch]->block();
      for (int lane = 0; lane < rows; ++lane) {
        const std::uint8_t* row = img.rgb.data() + static_cast<std::size_t>(y0 + lane) * stride;
        for (int x = 0; x < img.width; ++x)
          block[static_cast<std::size_t>(x) * kLanes + lane] = row[3 * x + ch];
      }
      channels[ch]->push_block(y0, rows);
    }
  }

  RgbImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (int ch = 0; ch < 3; ++ch) {
    const GreyImage plane = channels[ch]->result(0);
    for (std::size_t i = 0; i < plane.px.size(); ++i) out.rgb[3 * i + ch] = plane.px[i];
  }
  return out;
}

std::string match_picture_jpeg(const RgbImage& img) {
  return encode_jpeg(shrink_to_fit(img), kPictureQuality);
}

}  // namespace quillmer
