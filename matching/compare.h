// Weighted scoring of a candidate against the reference photo.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "matching/geometry.h"
#include "platform/image.h"
#include "platform/number.h"

namespace quillmer {

// Names of the four whole-image measures in evaluation order.
inline constexpr std::array<const char*, 4> kMeasureNames = {"phash", "ssim", "histogram",
                                                             "template"};
// The opt-in fifth measure (matching/geometry.h), evaluated after the four.
inline constexpr const char* kGeometryName = "geometry";

// Weight of each measure, in the form the request gave it. A weight of 0 or
// less switches its measure off; "geometry" is off unless asked for.
struct Weights {
  std::array<Number, 4> w = {Number::integer(30), Number::integer(30), Number::integer(20),
                             Number::integer(20)};  // in the order of kMeasureNames
  Number geometry = Number::integer(0);
};

// Whether the weights switch the geometry measure on.
bool geometry_on(const Weights& weights);

// One entry per measure that ran, in evaluation order.
using ScoreMap = std::vector<std::pair<std::string, Number>>;

struct Comparison {
  Number score;     // weighted mean, a double; the integer 0 when no weight is above 0
  ScoreMap scores;  // empty when no weight is above 0
  // The geometry measure's agreeing correspondences, found in the same pass
  // as its score (what geometry_match gives: at most kGeometryDrawnInliers,
  // none when it scored 0); nullopt when the measure did not run.
  std::optional<std::vector<Correspondence>> correspondences;
};

// The reference's share of every comparison, computed once (its hash, its
// 64 × 64 grid with mean and variance, its three normalised histograms, its
// three template patterns with means and deviations, and, only when the
// weights switch "geometry" on, its keypoints). Each value equals what the
// per-call computation gives, bit for bit. Immutable once built: safe to
// share between threads. It keeps none of the photo's pixels.
class PreparedReference {
 public:
  explicit PreparedReference(const RgbImage& ref, const Weights& weights = Weights{});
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
// weighted mean with the score of each measure that ran (and, when
// "geometry" ran, its correspondences). With "geometry" on, ref must have
// been prepared with weights that switch it on too (else
// std::invalid_argument).
Comparison compare_images(const PreparedReference& ref, const RgbImage& cand,
                          const Weights& weights);
// The plain form: prepares the reference anew on every call.
Comparison compare_images(const RgbImage& ref, const RgbImage& cand, const Weights& weights);

}  // namespace quillmer
