// Weighted scoring of a candidate against the reference photo.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/image.h"
#include "platform/number.h"

namespace quillmer {

// Measure names in evaluation order.
inline constexpr std::array<const char*, 4> kMeasureNames = {"phash", "ssim", "histogram",
                                                             "template"};

// Weight of each measure, in the order of kMeasureNames, in the form the
// request gave it. A weight of 0 or less switches its measure off.
struct Weights {
  std::array<Number, 4> w = {Number::integer(30), Number::integer(30), Number::integer(20),
                             Number::integer(20)};
};

// One entry per measure that ran, in evaluation order.
using ScoreMap = std::vector<std::pair<std::string, Number>>;

struct Comparison {
  Number score;     // weighted mean, a double; the integer 0 when no weight is above 0
  ScoreMap scores;  // empty when no weight is above 0
};

// The reference's share of every comparison, computed once (its hash, its
// 64 × 64 grid with mean and variance, its three normalised histograms, its
// three template patterns with means and deviations). Each value equals
// what the per-call computation gives, bit for bit. Immutable once built:
// safe to share between threads. It keeps none of the photo's pixels.
class PreparedReference {
 public:
  explicit PreparedReference(const RgbImage& ref);
  ~PreparedReference();
  PreparedReference(PreparedReference&&) noexcept;
  PreparedReference& operator=(PreparedReference&&) noexcept;

  struct Data;
  const Data& data() const { return *data_; }

  // The size of the photo it was made from.
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  std::unique_ptr<Data> data_;
  int width_ = 0, height_ = 0;
};

// Runs each measure whose weight is above 0 on (ref, cand) and returns the
// weighted mean with the score of each measure that ran.
Comparison compare_images(const PreparedReference& ref, const RgbImage& cand,
                          const Weights& weights);
// The plain form: prepares the reference anew on every call.
Comparison compare_images(const RgbImage& ref, const RgbImage& cand, const Weights& weights);

}  // namespace quillmer
