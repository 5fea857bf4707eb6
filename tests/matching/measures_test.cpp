/*
 * Pins four similarity measures between two RGB images against exact or hand-derived values.
 * Inputs are decoded fixture photographs or images built in memory, and the expected value is
 * worked out beside the call or by a slower plain count. Three of the measures go through a grey
 * grid of fixed size (9 × 8, 64 × 64 or 128 × 128), and some tests feed such a grid back in as an
 * image, relying on resampling to its own size to change nothing. For phash and ssim the integer
 * or floating form of the result is checked as well as its value.
 */
#include "matching/measures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/codec.h"

namespace quillmer {
namespace {

// A fixture that cannot be decoded throws, so the test fails with the file's name instead of
// scoring an empty image.
RgbImage photo(const std::string& name) {
  auto img = decode_image_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/" + name);
  if (!img) throw std::runtime_error("cannot decode fixture " + name);
  return *img;
}

RgbImage flat(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.rgb.insert(img.rgb.end(), {r, g, b});
  return img;
}

// Equal channels have to come back from to_grey as the same level, which lets a test choose the
// exact values a measure works on.
RgbImage from_grey(const GreyImage& g) {
  RgbImage img{g.width, g.height, {}};
  for (std::uint8_t v : g.px) img.rgb.insert(img.rgb.end(), {v, v, v});
  return img;
}

// Rows are copied as half-open pointer ranges with no bounds check, so the rectangle must lie
// inside src.
RgbImage crop(const RgbImage& src, int x0, int y0, int w, int h) {
  RgbImage img{w, h, {}};
  for (int y = y0; y < y0 + h; ++y)
    img.rgb.insert(img.rgb.end(), src.pixel(x0, y), src.pixel(x0 + w, y));
  return img;
}

GreyImage grid(const RgbImage& img, int w, int h) { return resample(to_grey(img), w, h); }

// The score of "template" for a candidate whose 128 × 128 grid equals the
// reference's pattern at scale 1: ncc = σ² / (σ + 1e-10)².
double self_template_score(const GreyImage& g) {
  double sum = 0;
  for (std::uint8_t v : g.px) sum += v;
  const double n = static_cast<double>(g.px.size());
  const double mean = sum / n;
  double sq = 0;
  for (std::uint8_t v : g.px) sq += (v - mean) * (v - mean);
  const double var = sq / n;
  const double sd = std::sqrt(var);
  // Moves the correlation from -1..1 to 0..1. With sd = 50 the 1e-10 lowers the correlation to
  // about 1 - 4e-12 and the score to about 1 - 2e-12; with sd = 0 the correlation is 0 and the
  // score 0.5.
  return (var / ((sd + 1e-10) * (sd + 1e-10)) + 1) / 2;
}

TEST(Measures, IdenticalPhotographs) {
  for (const char* name : {"reference.jpg", "match_256.jpg", "other_640.jpg"}) {
    SCOPED_TRACE(name);
    const RgbImage img = photo(name);
    const Number ph = phash_similarity(img, img);
    EXPECT_FALSE(ph.is_integer());
    EXPECT_EQ(ph.value(), 1.0);
    const Number ss = ssim_similarity(img, img);
    EXPECT_TRUE(ss.is_integer());
    EXPECT_EQ(ss.as_integer(), 1);
    const double pixels = static_cast<double>(img.width) * img.height;
    const double h = hist_similarity(img, img);
    EXPECT_LE(h, 1.0);
    // Each channel's bins sum to pixels / (pixels + 1e-10), about 1 - 1e-10 / pixels, so an exact
    // 1 cannot be expected. The extra 1e-14 leaves room for rounding.
    EXPECT_NEAR(h, 1.0, 1e-10 / pixels + 1e-14);
    const double t = tmpl_similarity(img, img);
    EXPECT_LT(t, 1.0);
    // Byte values have a deviation of at most 127.5, so the score falls short of 1 by at least
    // about 8e-13, which a tolerance of 1e-15 still sees.
    EXPECT_NEAR(t, self_template_score(grid(img, 128, 128)), 1e-15);
  }
}

struct FlatCase {
  const char* what;
  std::uint8_t a[3];
  std::uint8_t b[3];
  int same_bins;  // channels whose two values share a bin of 4
};

// A bin is the value divided by 4 in whole numbers: 88 and 91 both fall in bin 22, while 200 and
// 180 fall in 50 and 45, leaving two shared channels and a score of 2/3.
const FlatCase kFlatCases[] = {
    {"same colour", {90, 140, 200}, {90, 140, 200}, 3},
    {"same grey level, other colour", {0, 0, 255}, {0, 0, 255}, 3},
    {"values in the same bins", {88, 141, 203}, {91, 140, 200}, 3},
    {"black against white", {0, 0, 0}, {255, 255, 255}, 0},
    {"one channel apart", {10, 100, 200}, {10, 100, 180}, 2},
};

TEST(Measures, FlatImages) {
  const double c1 = 6.502500000000001;
  for (const FlatCase& c : kFlatCases) {
    SCOPED_TRACE(c.what);
    // Different sizes and shapes: nothing may depend on them.
    const RgbImage a = flat(40, 30, c.a[0], c.a[1], c.a[2]);
    const RgbImage b = flat(300, 100, c.b[0], c.b[1], c.b[2]);
    const Number ph = phash_similarity(a, b);
    EXPECT_FALSE(ph.is_integer());
    // Without neighbour differences both hashes are all zero bits, so even black against white
    // agrees fully.
    EXPECT_EQ(ph.value(), 1.0);
    // Zero variance makes the correlation 0, which maps to (0 + 1) / 2.
    EXPECT_EQ(tmpl_similarity(a, b), 0.5);
    const double ma = to_grey(a).px[0];
    const double mb = to_grey(b).px[0];
    const Number ss = ssim_similarity(a, b);
    if (ma == mb) {
      EXPECT_TRUE(ss.is_integer());
      EXPECT_EQ(ss.as_integer(), 1);
    } else {
      EXPECT_FALSE(ss.is_integer());
      // With no variance only the means count. Black against white gives 6.5025 / (65025 +
      // 6.5025), about 0.0001, and so a score near 0.50005.
      EXPECT_DOUBLE_EQ(ss.value(), ((2 * ma * mb + c1) / (ma * ma + mb * mb + c1) + 1) / 2);
    }
    EXPECT_NEAR(hist_similarity(a, b), c.same_bins / 3.0, 1e-9);
  }
}

TEST(Measures, FlatReferenceGivesTemplateOneHalf) {
  const RgbImage ref = flat(50, 70, 120, 130, 140);
  for (const char* name : {"match_640.jpg", "other_256.jpg"}) {
    EXPECT_EQ(tmpl_similarity(ref, photo(name)), 0.5) << name;
  }
}

TEST(Measures, OppositeNeighbourOrderGivesPhashIntegerZero) {
  // A 9 × 8 grey image is its own hash grid. No two neighbours are equal.
  std::mt19937 rng(3);
  GreyImage g{9, 8, {}};
  for (int i = 0; i < 72; ++i) g.px.push_back(static_cast<std::uint8_t>(2 * (rng() % 128) + 1));
  // All values are odd, so flipping bit 1 gives a different odd value, such as 5 to 7. Going left
  // to right matters: a changed value is compared with its right neighbour in the next step.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      if (g.px[y * 9 + x] == g.px[y * 9 + x + 1]) g.px[y * 9 + x + 1] ^= 2;
  GreyImage inverted = g;
  // Inverting reverses every comparison, so with no ties all 64 bits differ and the score is 1 -
  // 64 / 64.
  for (auto& v : inverted.px) v = static_cast<std::uint8_t>(255 - v);

  // The same at full size: a ramp left to right against its mirror image.
  RgbImage up{900, 400, {}}, down{900, 400, {}};
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 900; ++x) {
      // Over 900 columns x / 4 runs from 0 to 224, so the mirrored 224 - x / 4 stays within a
      // byte.
      const auto v = static_cast<std::uint8_t>(x / 4);
      const auto w = static_cast<std::uint8_t>(224 - x / 4);
      up.rgb.insert(up.rgb.end(), {v, v, v});
      down.rgb.insert(down.rgb.end(), {w, w, w});
    }

  for (auto [a, b] : {std::pair{from_grey(g), from_grey(inverted)}, std::pair{up, down}}) {
    const Number ph = phash_similarity(a, b);
    EXPECT_TRUE(ph.is_integer());
    EXPECT_EQ(ph.as_integer(), 0);
    EXPECT_EQ(phash_similarity(b, a).as_integer(), 0);
  }
  // One pair put back in the reference's order: 63 bits differ.
  inverted.px[0] = g.px[0];
  // The count of 63 also needs px[1] against the still inverted px[2] to keep the opposite order,
  // which depends on the values drawn from the seed.
  inverted.px[1] = g.px[1];
  const Number one_back = phash_similarity(from_grey(g), from_grey(inverted));
  EXPECT_FALSE(one_back.is_integer());
  EXPECT_EQ(one_back.value(), 1.0 - 63.0 / 64.0);
}

TEST(Measures, EqualNeighboursGiveBitZero) {
  std::mt19937 rng(11);
  // The generator is captured by reference, so the second image gets fresh noise around its flat
  // row.
  auto with_flat_row = [&](std::uint8_t level) {
    GreyImage g{9, 8, {}};
    for (int i = 0; i < 72; ++i) g.px.push_back(static_cast<std::uint8_t>(rng()));
    for (int x = 0; x < 9; ++x) g.px[3 * 9 + x] = level;
    return from_grey(g);
  };
  const RgbImage a = with_flat_row(100);
  const RgbImage b = with_flat_row(30);
  for (const RgbImage* img : {&a, &b}) {
    std::vector<bool> bits = phash_fast(*img);
    ASSERT_EQ(bits.size(), 64u);
    // Bits are laid out row by row, 8 to a row, so grid row 3 is bits 24 to 31.
    for (int x = 0; x < 8; ++x) EXPECT_FALSE(bits[3 * 8 + x]) << x;
  }
  // Flat images of any level: every bit 0.
  EXPECT_EQ(phash_fast(flat(30, 20, 5, 5, 5)), std::vector<bool>(64, false));
  EXPECT_EQ(phash_fast(flat(30, 20, 250, 0, 9)), std::vector<bool>(64, false));
}

TEST(Measures, GridsCoverTheWholeImageAtAnySize) {
  const RgbImage ref = photo("reference.jpg");
  struct Case {
    const char* what;
    RgbImage img;
  };
  const Case cases[] = {
      {"32 x 24, enlarged", crop(ref, 500, 300, 32, 24)},
      {"640 x 320, stretched", crop(ref, 100, 200, 640, 320)},
      {"1024 x 768", ref},
      {"1 x 1", crop(ref, 10, 10, 1, 1)},
      {"333 x 77, widths not a multiple of the vector size", crop(ref, 3, 5, 333, 77)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A candidate that is the image's own working grid (already at the
    // working size, so used as it is) matches it fully.
    const RgbImage hash_grid = from_grey(grid(c.img, 9, 8));
    EXPECT_EQ(phash_fast(c.img), phash_fast(hash_grid));
    EXPECT_EQ(phash_similarity(c.img, hash_grid).value(), 1.0);
    const Number ss = ssim_similarity(c.img, from_grey(grid(c.img, 64, 64)));
    EXPECT_TRUE(ss.is_integer());
    EXPECT_EQ(ss.as_integer(), 1);
    const GreyImage target = grid(c.img, 128, 128);
    // For the 1 × 1 crop the grid is a single level throughout, so both sides come to 0.5.
    EXPECT_NEAR(tmpl_similarity(c.img, from_grey(target)), self_template_score(target), 1e-15);
  }
}

TEST(Measures, PhotographsOfOnePlaceScoreAboveUnrelatedOnes) {
  const RgbImage ref = photo("reference.jpg");
  for (const char* size : {"640", "256"}) {
    SCOPED_TRACE(size);
    const RgbImage same = photo(std::string("match_") + size + ".jpg");
    const RgbImage other = photo(std::string("other_") + size + ".jpg");
    EXPECT_GT(phash_similarity(ref, same).value(), phash_similarity(ref, other).value());
    EXPECT_GT(ssim_similarity(ref, same).value(), ssim_similarity(ref, other).value());
    EXPECT_GT(hist_similarity(ref, same), hist_similarity(ref, other));
    EXPECT_GT(tmpl_similarity(ref, same), tmpl_similarity(ref, other));
    for (const RgbImage* cand : {&same, &other}) {
      for (double s : {phash_similarity(ref, *cand).value(), ssim_similarity(ref, *cand).value(),
                       hist_similarity(ref, *cand), tmpl_similarity(ref, *cand)}) {
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 1.0);
      }
    }
  }
}

// The intersection of 64-bin histograms, counted the plain way.
double plain_histogram_score(const RgbImage& a, const RgbImage& b) {
  auto norm = [](const RgbImage& img) {
    std::vector<std::vector<double>> h(3, std::vector<double>(64, 0.0));
    for (std::size_t i = 0; i < img.rgb.size(); ++i) h[i % 3][img.rgb[i] / 4] += 1;
    // The 1e-10 has to be here too: for a one-pixel image it lowers the sum by about 1e-10, far
    // more than the 1e-14 the comparison allows.
    const double total = static_cast<double>(img.width) * img.height + 1e-10;
    for (auto& ch : h)
      for (double& v : ch) v /= total;
    return h;
  };
  const auto ha = norm(a), hb = norm(b);
  double score[3] = {};
  for (int ch = 0; ch < 3; ++ch)
    for (int k = 0; k < 64; ++k) score[ch] += std::min(ha[ch][k], hb[ch][k]);
  return (score[0] + score[1] + score[2]) / 3;
}

TEST(Measures, HistogramCountsEveryPixelOfBothImages) {
  const RgbImage ref = photo("reference.jpg");
  std::mt19937 rng(5);
  RgbImage wide{140000, 1, {}};  // longer than any row the counters take at once
  // Values from 96 to 159 fall in bins 24 to 39, so about 8750 counts per channel pile up in each
  // of these 16 bins.
  for (int i = 0; i < 140000 * 3; ++i)
    wide.rgb.push_back(static_cast<std::uint8_t>(rng() % 64 + 96));
  const std::pair<RgbImage, RgbImage> pairs[] = {
      {ref, photo("other_256.jpg")},
      {crop(ref, 3, 5, 333, 77), crop(ref, 400, 100, 1, 301)},
      {wide, crop(ref, 0, 0, 1023, 768)},
      {flat(1, 1, 4, 8, 12), flat(3, 1, 7, 11, 15)},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::to_string(a.width) + " x " + std::to_string(a.height));
    EXPECT_NEAR(hist_similarity(a, b), plain_histogram_score(a, b), 1e-14);
  }
}

TEST(Measures, SymmetricMeasuresIgnoreArgumentOrder) {
  const RgbImage a = photo("reference.jpg");
  const RgbImage b = photo("other_256.jpg");
  // Equality is asked for, not closeness. tmpl_similarity is not held to this here.
  EXPECT_EQ(phash_similarity(a, b), phash_similarity(b, a));
  EXPECT_EQ(ssim_similarity(a, b), ssim_similarity(b, a));
  EXPECT_EQ(hist_similarity(a, b), hist_similarity(b, a));
}

}  // namespace
}  // namespace quillmer
