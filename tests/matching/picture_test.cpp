#include "matching/picture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <vector>

#include "platform/codec.h"

namespace quillmer {
namespace {

RgbImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.rgb.insert(img.rgb.end(), {r, g, b});
  return img;
}

TEST(MatchPicture, ShrinksToThe320PixelSideKeepingTheShape) {
  struct Case {
    int w, h, want_w, want_h;
  };
  const Case cases[] = {
      {640, 480, 320, 240}, {480, 640, 240, 320}, {1000, 100, 320, 32},
      {2000, 1, 320, 1},    {320, 200, 320, 200}, {256, 256, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    // A flat colour stays exactly that colour: the weights sum to 1 in every
    // channel.
    const RgbImage out = shrink_to_fit(filled(c.w, c.h, 200, 90, 30));
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
    ASSERT_EQ(out.rgb.size(), static_cast<std::size_t>(c.want_w) * c.want_h * 3);
    EXPECT_EQ(out.rgb, filled(c.want_w, c.want_h, 200, 90, 30).rgb);
  }
}

// Each channel is filtered on its own: a left half red, right half blue image
// keeps red on the left and blue on the right after shrinking, with no green.
TEST(MatchPicture, ChannelsStayApart) {
  RgbImage img = filled(800, 400, 0, 0, 0);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 800; ++x) img.rgb[(y * 800 + x) * 3 + (x < 400 ? 0 : 2)] = 255;
  const RgbImage out = shrink_to_fit(img);
  ASSERT_EQ(out.width, 320);
  const std::uint8_t* left = out.pixel(40, 80);
  const std::uint8_t* right = out.pixel(280, 80);
  EXPECT_EQ(std::vector<int>(left, left + 3), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(std::vector<int>(right, right + 3), (std::vector<int>{0, 0, 255}));
}

TEST(MatchPicture, EncodesAJpegThatDecodesToTheShrunkImage) {
  RgbImage img{900, 600, {}};
  img.rgb.resize(900 * 600 * 3);
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 900; ++x) {
      std::uint8_t* p = &img.rgb[(y * 900 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x / 4);
      p[1] = static_cast<std::uint8_t>(y / 3);
      p[2] = 128;
    }
  const std::string jpeg = match_picture_jpeg(img);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_LT(jpeg.size(), 30'000u);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
  const auto info = probe_image(bytes);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, ImageFormat::jpeg);
  const auto back = decode_image(bytes);
  ASSERT_TRUE(back);
  const RgbImage small = shrink_to_fit(img);
  ASSERT_EQ(back->width, 320);
  ASSERT_EQ(back->height, 213);
  // Smooth gradients survive the encoding within a few levels.
  long diff = 0;
  for (std::size_t i = 0; i < small.rgb.size(); ++i) diff += std::abs(back->rgb[i] - small.rgb[i]);
  EXPECT_LT(static_cast<double>(diff) / small.rgb.size(), 2.0);
  // The same image gives the same bytes.
  EXPECT_EQ(match_picture_jpeg(img), jpeg);
  EXPECT_TRUE(encode_jpeg(RgbImage{}).empty());
}

}  // namespace
}  // namespace quillmer
