#include "matching/picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "matching/lanczos.h"
#include "matching/opencv_threads.h"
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

// The mean of each k x k block of `img`: (width / k) x (height / k), by
// OpenCV's area resampling, whose whole-factor path adds the blocks up with
// vector instructions (for k = 2, (a + b + c + d + 2) / 4 exactly). The last
// width % k columns and height % k rows, which fill no block, are left out:
// less than one pixel of a picture that k still fits in.
RgbImage block_means(const RgbImage& img, int k) {
  detail::opencv_on_caller_thread();
  const int w = img.width / k, h = img.height / k;
  RgbImage out{w, h, PixelBytes(static_cast<std::size_t>(w) * h * 3)};
  const cv::Mat src(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
  // Of the size and type resize makes, so it writes straight into `out`.
  cv::Mat dst(h, w, CV_8UC3, out.rgb.data());
  cv::resize(src(cv::Rect(0, 0, w * k, h * k)), dst, dst.size(), 0, 0, cv::INTER_AREA);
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

  RgbImage out{w, h, PixelBytes(static_cast<std::size_t>(w) * h * 3)};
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
