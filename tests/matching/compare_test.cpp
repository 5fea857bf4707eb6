/*
 * Checks how compare_images picks its measures by weight, what it reports for each and how it
 * combines them into one score. The measures called on their own serve as the yardstick, and
 * expect_identical compares the results bit for bit. The PreparedReference tests then check that a
 * reference prepared once and used for many candidates gives the same results as the plain image,
 * also after being moved.
 */
#include "matching/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "matching/measures.h"
#include "platform/codec.h"

namespace quillmer {
namespace {

// Throws rather than asserts, because the ASSERT macros of GoogleTest work only in functions that
// return void. The message names the fixture that could not be read.
RgbImage photo(const std::string& name) {
  auto img = decode_image_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/" + name);
  if (!img) throw std::runtime_error("cannot decode fixture " + name);
  return *img;
}

// The order is phash, ssim, histogram, template, the same as in the score map.
Weights weights(Number a, Number b, Number c, Number d) { return Weights{{a, b, c, d}}; }
Number i(std::int64_t v) { return Number::integer(v); }
Number d(double v) { return Number::real(v); }

// Same form and the same bits.
void expect_identical(Number a, Number b) {
  EXPECT_EQ(a.is_integer(), b.is_integer());
  if (a.is_integer()) {
    EXPECT_EQ(a.as_integer(), b.as_integer());
  } else {
    const double x = a.value(), y = b.value();
    // Comparing bytes tells 0.0 from -0.0 and accepts a NaN with the same bits, neither of which
    // == would do.
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << x << " vs " << y;
  }
}

void expect_identical(const Comparison& a, const Comparison& b) {
  expect_identical(a.score, b.score);
  // Must stop here on a mismatch, since the loop indexes both lists by the length of the first.
  ASSERT_EQ(a.scores.size(), b.scores.size());
  for (std::size_t k = 0; k < a.scores.size(); ++k) {
    EXPECT_EQ(a.scores[k].first, b.scores[k].first);
    expect_identical(a.scores[k].second, b.scores[k].second);
  }
}

// The two photos are decoded once for the whole suite and shared by its tests, which must
// therefore leave them unchanged.
class CompareImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ref_ = new RgbImage(photo("reference.jpg"));
    cand_ = new RgbImage(photo("match_640.jpg"));
  }
  static void TearDownTestSuite() {
    delete ref_;
    delete cand_;
  }
  static RgbImage* ref_;
  static RgbImage* cand_;
};
RgbImage* CompareImages::ref_ = nullptr;
RgbImage* CompareImages::cand_ = nullptr;

TEST_F(CompareImages, ScoreMapHoldsEachMeasureThatRanInOrder) {
  const Comparison c = compare_images(*ref_, *cand_, Weights{});
  ASSERT_EQ(c.scores.size(), 4u);
  const char* names[] = {"phash", "ssim", "histogram", "template"};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(c.scores[k].first, names[k]);
  // Each entry is what the measure itself gives, bit for bit.
  expect_identical(c.scores[0].second, phash_similarity(*ref_, *cand_));
  expect_identical(c.scores[1].second, ssim_similarity(*ref_, *cand_));
  expect_identical(c.scores[2].second, Number::real(hist_similarity(*ref_, *cand_)));
  expect_identical(c.scores[3].second, Number::real(tmpl_similarity(*ref_, *cand_)));
  // The weighted mean, summed in evaluation order from 0.
  double sum = 0;
  // The default weights, which add up to the 100 used as divisor below. Addition of doubles
  // depends on its order, so the exact comparison holds only if the sum runs in the order of the
  // score map.
  const double w[] = {30, 30, 20, 20};
  for (int k = 0; k < 4; ++k) sum += c.scores[k].second.value() * w[k];
  EXPECT_FALSE(c.score.is_integer());
  EXPECT_EQ(c.score.value(), sum / 100);
}

// With the other measures on, the channel counts are taken in the same pass
// as the grey conversion, 16 pixels at a time: a row of any width, even or
// odd, shorter or longer than one such step, counts as the histogram
// measure alone counts it.
TEST_F(CompareImages, HistogramTakenWithTheGreyPassCountsEveryPixel) {
  // The widths lie on and beside one step of 16 pixels and two steps, then at the full 640 and one
  // short of it, so that rows with and without a remainder are covered.
  for (int w : {1, 2, 3, 15, 16, 17, 31, 33, 639, 640}) {
    for (int h : {1, 5, 17}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
      RgbImage part{w, h, {}};
      for (int y = 0; y < h; ++y) {
        // Takes every seventh row, wrapping at the bottom, so that the small images draw on
        // different parts of the photo. The copy below reads 3 * w bytes from the row, so w must
        // not exceed the photo's width.
        const std::uint8_t* row = cand_->pixel(0, y * 7 % cand_->height);
        part.rgb.insert(part.rgb.end(), row, row + 3 * w);
      }
      const Comparison c = compare_images(*ref_, part, Weights{});
      ASSERT_EQ(c.scores.size(), 4u);
      expect_identical(c.scores[2].second, Number::real(hist_similarity(*ref_, part)));
      // The cropped image is also tried as the reference, as both sides go through the counting.
      expect_identical(compare_images(part, *ref_, Weights{}).scores[2].second,
                       Number::real(hist_similarity(part, *ref_)));
    }
  }
}

// Only the ratio of the weights matters, and a weight that is not above zero drops its measure
// from the sum and from the divisor alike: 30, -30, 20, 20 divides by 70, not by 40 or 100.
TEST_F(CompareImages, WeightsSelectAndScaleTheMeasures) {
  const Comparison all = compare_images(*ref_, *cand_, Weights{});
  auto entry = [&](int k) { return all.scores[k].second; };
  struct Case {
    const char* what;
    Weights w;
    std::vector<int> ran;  // indices into the default run
    double want;           // NaN: compare with the default run's score
  };
  // A NaN can mark these rows because no wanted score is NaN.
  const double same = std::nan("");
  const Case cases[] = {
      {"3, 3, 2, 2 as 30, 30, 20, 20", weights(i(3), i(3), i(2), i(2)), {0, 1, 2, 3}, same},
      {"doubles", weights(d(0.3), d(0.3), d(0.2), d(0.2)), {0, 1, 2, 3}, same},
      {"ssim alone", weights(i(0), i(5), i(0), i(0)), {1}, entry(1).value()},
      {"template alone, as a double", weights(i(0), i(0), i(0), d(0.25)), {3}, entry(3).value()},
      {"a negative weight switches its measure off",
       weights(i(30), i(-30), i(20), i(20)),
       {0, 2, 3},
       (entry(0).value() * 30 + entry(2).value() * 20 + entry(3).value() * 20) / 70},
      {"histogram and phash",
       weights(d(1.5), i(0), d(0.5), d(-2.0)),
       {0, 2},
       (entry(0).value() * 1.5 + entry(2).value() * 0.5) / 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Comparison got = compare_images(*ref_, *cand_, c.w);
    ASSERT_EQ(got.scores.size(), c.ran.size());
    for (std::size_t k = 0; k < c.ran.size(); ++k) {
      EXPECT_EQ(got.scores[k].first, all.scores[c.ran[k]].first);
      // Weights decide which measures run, never what a measure gives, so the entries must equal
      // those of the default run.
      expect_identical(got.scores[k].second, all.scores[c.ran[k]].second);
    }
    EXPECT_FALSE(got.score.is_integer());
    if (std::isnan(c.want)) {
      // Scaled weights such as 0.3 and 0.2 round differently from 30 and 20, so the last bits of
      // the mean may differ.
      EXPECT_NEAR(got.score.value(), all.score.value(), 1e-15);
    } else {
      EXPECT_DOUBLE_EQ(got.score.value(), c.want);
    }
  }
}

// With no measure left there is no divisor, so the score is a plain integer 0 instead of a
// quotient. Negative zero and NaN count as off too, since neither is greater than zero. Both
// overloads must agree on this.
TEST_F(CompareImages, NoWeightAboveZeroGivesIntegerZeroAndNoScores) {
  for (const Weights& w : {weights(i(0), i(0), i(0), i(0)), weights(i(-1), d(-0.5), i(-30), d(0.0)),
                           weights(d(-0.0), d(std::nan("")), i(0), i(-5))}) {
    const Comparison c = compare_images(*ref_, *cand_, w);
    EXPECT_TRUE(c.score.is_integer());
    EXPECT_EQ(c.score.as_integer(), 0);
    EXPECT_TRUE(c.scores.empty());
    const Comparison p = compare_images(PreparedReference(*ref_), *cand_, w);
    EXPECT_TRUE(p.score.is_integer());
    EXPECT_TRUE(p.scores.empty());
  }
}

TEST_F(CompareImages, HugeIntegerWeightsDoNotOverflow) {
  // Four such weights add up to nearly twice INT64_MAX, so a sum kept in 64-bit integers would
  // overflow. Being equal, they must give the plain average of the four measures.
  const std::int64_t big = INT64_MAX / 2;
  const Comparison c = compare_images(*ref_, *cand_, weights(i(big), i(big), i(big), i(big)));
  EXPECT_NEAR(c.score.value(),
              (c.scores[0].second.value() + c.scores[1].second.value() +
               c.scores[2].second.value() + c.scores[3].second.value()) /
                  4,
              1e-12);
}

TEST(PreparedReference, GivesTheSameBitsAsThePerCallComputation) {
  const RgbImage refs[] = {photo("reference.jpg"), photo("other_256.jpg")};
  const std::vector<RgbImage> cands = {photo("match_640.jpg"), photo("match_256.jpg"),
                                       photo("other_640.jpg"), photo("other_256.jpg"),
                                       photo("grey.jpg")};
  const Weights weight_sets[] = {Weights{}, weights(i(0), i(1), i(0), i(0)),
                                 weights(d(0.1), i(0), i(7), d(2.5))};
  for (const RgbImage& ref : refs) {
    // One prepared object serves all 15 pairings of candidate and weights, so anything a
    // comparison left behind in it would show up in a later one.
    const PreparedReference prepared(ref);
    for (const RgbImage& cand : cands) {
      for (const Weights& w : weight_sets) {
        SCOPED_TRACE(std::to_string(ref.width) + " vs " + std::to_string(cand.width));
        expect_identical(compare_images(prepared, cand, w), compare_images(ref, cand, w));
      }
    }
    // Against itself, through the prepared reference too: ssim the integer 1.
    const Comparison self = compare_images(prepared, ref, Weights{});
    EXPECT_TRUE(self.scores[1].second.is_integer());
    // Read through value(), so the test does not fix whether this 1 is an integer or a real.
    EXPECT_EQ(self.scores[0].second.value(), 1.0);
  }
}

TEST(PreparedReference, MovesAndSharesItsData) {
  const RgbImage ref = photo("match_256.jpg");
  const RgbImage cand = photo("other_256.jpg");
  PreparedReference a(ref);
  const Comparison before = compare_images(a, cand, Weights{});
  PreparedReference b(std::move(a));
  expect_identical(compare_images(b, cand, Weights{}), before);
  // Built from a different image first, so the assignment has to replace existing data; had the
  // old data stayed, the candidate would be compared with itself. The moved-from objects are not
  // used again.
  PreparedReference c(cand);
  c = std::move(b);
  expect_identical(compare_images(c, cand, Weights{}), before);
}

}  // namespace
}  // namespace quillmer
