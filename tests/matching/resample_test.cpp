#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "matching/measures.h"
#include "platform/codec.h"

namespace quillmer {
namespace {

GreyImage grey(int w, int h, std::vector<std::uint8_t> px) {
  return GreyImage{w, h, std::move(px)};
}

GreyImage column(const std::vector<std::uint8_t>& px) {
  return grey(1, static_cast<int>(px.size()), px);
}

struct AxisCase {
  const char* what;
  std::vector<std::uint8_t> src;
  std::vector<std::uint8_t> want;
};

// Expected values worked out by hand from the Lanczos-3 weights, e.g. for
// 3 → 1 the weights are L(1/3), L(0), L(1/3) = 0.8103, 1, 0.8103, so
// 255 · 0.8103 / 2.6206 = 78.85.
const AxisCase kAxisCases[] = {
    {"2 to 1, symmetric weights", {0, 200}, {100}},
    {"3 to 1, kernel widened by 3", {0, 0, 255}, {79}},
    {"6 to 2", {10, 20, 30, 40, 50, 60}, {21, 49}},
    {"100 to 1, every pixel counts",
     [] {
       std::vector<std::uint8_t> v(100, 0);
       v[99] = 255;
       return v;
     }(),
     {2}},
    {"1 to 3, weights renormalised", {77}, {77, 77, 77}},
    {"2 to 4, negative lobes clipped", {0, 255}, {0, 59, 196, 255}},
};

TEST(Resample, HandComputedValuesAlongEitherAxis) {
  for (const AxisCase& c : kAxisCases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.want.size());
    const int len = static_cast<int>(c.src.size());
    GreyImage across = resample(grey(len, 1, c.src), n, 1);
    EXPECT_EQ(across.width, n);
    EXPECT_EQ(across.height, 1);
    EXPECT_EQ(across.px, c.want);
    GreyImage down = resample(column(c.src), 1, n);
    EXPECT_EQ(down.width, 1);
    EXPECT_EQ(down.height, n);
    EXPECT_EQ(down.px, c.want);
  }
}

TEST(Resample, BothAxesAtOnce) {
  // Every weight is equal on both axes: the plain mean, 85.
  EXPECT_EQ(resample(grey(2, 2, {0, 100, 200, 40}), 1, 1).px, std::vector<std::uint8_t>{85});
  // Two equal rows [0, 255] enlarged to 4 × 4: every row is the enlarged row.
  GreyImage out = resample(grey(2, 2, {0, 255, 0, 255}), 4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(out.at(x, y), (std::vector<std::uint8_t>{0, 59, 196, 255}[x])) << x << "," << y;
}

TEST(Resample, TargetSizeGivesTheImageUnchanged) {
  std::mt19937 rng(7);
  GreyImage img;
  img.width = 37;
  img.height = 23;
  for (int i = 0; i < 37 * 23; ++i) img.px.push_back(static_cast<std::uint8_t>(rng()));
  EXPECT_EQ(resample(img, 37, 23).px, img.px);
}

TEST(Resample, AspectIsNeverKept) {
  // 640 × 320 with a bright band in its last 80 columns: stretched to a
  // square, the band is the last 8 columns of every row of a 64 × 64 grid.
  GreyImage img;
  img.width = 640;
  img.height = 320;
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 640; ++x) img.px.push_back(x >= 560 ? 250 : 10);
  GreyImage g = resample(img, 64, 64);
  ASSERT_EQ(g.width, 64);
  ASSERT_EQ(g.height, 64);
  // Grid column x is centred on source column 10 x + 5 with a reach of 30.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x <= 52; ++x) EXPECT_EQ(g.at(x, y), 10) << x << "," << y;
    for (int x = 59; x < 64; ++x) EXPECT_EQ(g.at(x, y), 250) << x << "," << y;
  }
}

}  // namespace
}  // namespace quillmer
