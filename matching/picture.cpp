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

struct Size {
  int width, height;
};

// The size of `img` shrunk so that its longer side is at most max_side (see
// shrink_to_fit).
Size fitted(const RgbImage& img, int max_side) {
  const int longest = std::max(img.width, img.height);
  if (longest <= max_side || img.width < 1 || img.height < 1) return {img.width, img.height};
  const double scale = static_cast<double>(max_side) / longest;
  return {std::clamp(static_cast<int>(std::lround(img.width * scale)), 1, max_side),
          std::clamp(static_cast<int>(std::lround(img.height * scale)), 1, max_side)};
}

// The mean of each k x k block of `img`, rounded: (width / k) x (height / k).
// The last width % k columns and height % k rows, which fill no block, are
// left out: less than one pixel of a picture that k still fits in.
RgbImage block_means(const RgbImage& img, int k) {
  const int w = img.width / k, h = img.height / k;
  RgbImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  const std::size_t stride = static_cast<std::size_t>(img.width) * 3;
  const std::uint32_t count = static_cast<std::uint32_t>(k) * k;
  std::vector<std::uint32_t> sums(k == 2 ? 0 : static_cast<std::size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* top = img.rgb.data() + static_cast<std::size_t>(y) * k * stride;
    std::uint8_t* dst = out.rgb.data() + static_cast<std::size_t>(y) * w * 3;
    if (k == 2) {  // the common halving, straight from the two rows
      const std::uint8_t* bottom = top + stride;
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          const int i = 6 * x + c;
          dst[3 * x + c] =
              static_cast<std::uint8_t>((top[i] + top[i + 3] + bottom[i] + bottom[i + 3] + 2) >> 2);
        }
      continue;
    }
    std::fill(sums.begin(), sums.end(), 0u);
    for (int dy = 0; dy < k; ++dy) {
      const std::uint8_t* row = top + static_cast<std::size_t>(dy) * stride;
      for (int x = 0; x < w; ++x)
        for (int dx = 0; dx < k; ++dx)
          for (int c = 0; c < 3; ++c)
            sums[3 * x + c] += row[3 * (static_cast<std::size_t>(x) * k + dx) + c];
    }
    for (std::size_t i = 0; i < sums.size(); ++i)
      dst[i] = static_cast<std::uint8_t>((sums[i] + count / 2) / count);
  }
  return out;
}

// `img` resampled to w x h, no larger than it, by the Lanczos-3 resampler;
// img itself at its own size.
RgbImage lanczos(const RgbImage& img, int w, int h) {
  if (w == img.width && h == img.height) return img;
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

}  // namespace

RgbImage shrink_to_fit(const RgbImage& img, int max_side) {
  const Size size = fitted(img, max_side);
  return lanczos(img, size.width, size.height);
}

RgbImage shrink_for_picture(const RgbImage& img, int max_side) {
  const Size size = fitted(img, max_side);
  if (size.width == img.width && size.height == img.height) return img;
  // The largest whole factor that block means can take off while the result
  // still holds the picture; the resampler does the rest, on a small image.
  const int k = std::min(img.width / size.width, img.height / size.height);
  if (k < 2) return lanczos(img, size.width, size.height);
  RgbImage means = block_means(img, k);
  if (means.width == size.width && means.height == size.height) return means;
  return lanczos(means, size.width, size.height);
}

std::string match_picture_jpeg(const RgbImage& img) {
  return encode_jpeg(shrink_for_picture(img), kPictureQuality);
}

}  // namespace quillmer
