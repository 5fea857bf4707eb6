#include "matching/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/codec.h"

namespace quillmer {
namespace {

RgbImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.rgb.insert(img.rgb.end(), {r, g, b});
  return img;
}

// Both ways of shrinking: the resampler alone, and the block means before it
// that the pictures take.
using Shrink = RgbImage (*)(const RgbImage&, int);
const std::pair<const char*, Shrink> kShrinks[] = {{"shrink_to_fit", shrink_to_fit},
                                                   {"shrink_for_picture", shrink_for_picture}};

TEST(MatchPicture, ShrinksToThe320PixelSideKeepingTheShape) {
  struct Case {
    int w, h, want_w, want_h;
  };
  const Case cases[] = {{640, 480, 320, 240},  {480, 640, 240, 320},  {1000, 100, 320, 32},
                        {2000, 1, 320, 1},     {320, 200, 320, 200},  {256, 256, 256, 256},
                        {641, 640, 320, 320},  {639, 479, 320, 240},  {1281, 962, 320, 240},
                        {1024, 768, 320, 240}, {3000, 2000, 320, 213}};
  for (const auto& [name, shrink] : kShrinks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.w) + " x " + std::to_string(c.h));
      // A flat colour stays exactly that colour: the weights sum to 1 in
      // every channel, and a block's mean is its colour.
      const RgbImage out = shrink(filled(c.w, c.h, 200, 90, 30), kPictureSide);
      EXPECT_EQ(out.width, c.want_w);
      EXPECT_EQ(out.height, c.want_h);
      ASSERT_EQ(out.rgb.size(), static_cast<std::size_t>(c.want_w) * c.want_h * 3);
      EXPECT_EQ(out.rgb, filled(c.want_w, c.want_h, 200, 90, 30).rgb);
    }
  }
}

// Each channel is filtered on its own: a left half red, right half blue image
// keeps red on the left and blue on the right after shrinking, with no green.
TEST(MatchPicture, ChannelsStayApart) {
  RgbImage img = filled(800, 400, 0, 0, 0);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 800; ++x) img.rgb[(y * 800 + x) * 3 + (x < 400 ? 0 : 2)] = 255;
  for (const auto& [name, shrink] : kShrinks) {
    SCOPED_TRACE(name);
    const RgbImage out = shrink(img, kPictureSide);
    ASSERT_EQ(out.width, 320);
    const std::uint8_t* left = out.pixel(40, 80);
    const std::uint8_t* right = out.pixel(280, 80);
    EXPECT_EQ(std::vector<int>(left, left + 3), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(std::vector<int>(right, right + 3), (std::vector<int>{0, 0, 255}));
  }
}

double mean_abs_diff(const RgbImage& a, const RgbImage& b) {
  long diff = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) diff += std::abs(a.rgb[i] - b.rgb[i]);
  return static_cast<double>(diff) / static_cast<double>(a.rgb.size());
}

// The picture's shortcut gives the resampler's picture within a few levels on
// photographs of every size a provider serves (the tiles halve exactly, the
// portrait photo takes block means of 3 then the resampler), with every
// feature where it was: a block out of place or a channel mixed up would
// show as tens of levels. Where no block of 2 fits it is the resampler's
// picture exactly.
TEST(MatchPicture, PictureShortcutStaysCloseToTheResampler) {
  const std::string dir = std::string(QUILLMER_TEST_DATA_DIR) + "/photos/";
  struct Case {
    std::string file;
    double within;  // mean absolute difference per sample, at most
  };
  const Case cases[] = {{"match_640.jpg", 3.0},
                        {"other_640.jpg", 3.0},
                        {"reference.jpg", 3.0},
                        {"match_256.jpg", 0.0},
                        {"alpha.png", 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::optional<RgbImage> photo = decode_image_file(dir + c.file);
    ASSERT_TRUE(photo);
    const RgbImage slow = shrink_to_fit(*photo);
    const RgbImage fast = shrink_for_picture(*photo);
    ASSERT_EQ(fast.width, slow.width);
    ASSERT_EQ(fast.height, slow.height);
    EXPECT_LE(std::max(fast.width, fast.height), kPictureSide);
    EXPECT_LE(mean_abs_diff(fast, slow), c.within);
  }
  // 639 px wide: no block of 2 fits in a picture 320 px wide.
  const RgbImage photo = shrink_to_fit(*decode_image_file(dir + "reference.jpg"), 639);
  ASSERT_EQ(photo.width, 639);
  EXPECT_EQ(shrink_for_picture(photo).rgb, shrink_to_fit(photo).rgb);
}

// Halving gives each 2 x 2 block's mean rounded half up, channel by channel,
// on an image of odd sides whose last row and column fill no block.
TEST(MatchPicture, HalvingIsTheRoundedMeanOfEachBlock) {
  RgbImage img = filled(641, 385, 0, 0, 0);
  std::uint32_t state = 12345;
  for (auto& v : img.rgb) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(state >> 24);
  }
  const RgbImage out = shrink_for_picture(img);
  ASSERT_EQ(out.width, 320);  // the picture's size, which halving gives
  ASSERT_EQ(out.height, 192);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const int sum = img.pixel(2 * x, 2 * y)[c] + img.pixel(2 * x + 1, 2 * y)[c] +
                        img.pixel(2 * x, 2 * y + 1)[c] + img.pixel(2 * x + 1, 2 * y + 1)[c];
        ASSERT_EQ(out.pixel(x, y)[c], (sum + 2) / 4) << x << "," << y << " channel " << c;
      }
}

// A vertical white line two pixels wide on black lands, after halving, in the
// one column that covers it, at full white, with no other column lit.
TEST(MatchPicture, HalvingKeepsEachBlockInItsPlace) {
  RgbImage img = filled(640, 480, 0, 0, 0);
  for (int y = 0; y < 480; ++y)
    for (int x : {402, 403}) std::fill_n(&img.rgb[(y * 640 + x) * 3], 3, 255);
  const RgbImage out = shrink_for_picture(img);
  ASSERT_EQ(out.width, 320);
  for (int x = 0; x < 320; ++x)
    EXPECT_EQ(out.pixel(x, 100)[1], x == 201 ? 255 : 0) << "column " << x;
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
  const RgbImage small = shrink_for_picture(img);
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
