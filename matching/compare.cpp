/*
 * Scores a candidate image against a reference photo as the weighted mean of the measures whose
 * weight is above 0. The weights become a bit mask; prepare() computes the reference's share of
 * the work for that mask, and score() computes the candidate's share, compares the two and
 * averages. A PreparedReference keeps the reference's share for many comparisons, while the plain
 * compare_images builds it anew on each call. Grids and histogram counts come from one sweep over
 * an image's pixels, and geometry works on the image separately.
 */
#include "matching/compare.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "matching/image_pass.h"
#include "matching/measure_parts.h"
#include "matching/prepared.h"

namespace quillmer {

namespace detail {

namespace {

// Index of `size` in `sizes`, appending it when new: measures that need the
// same grid of the same image share one resampling, which gives the same
// bits as two.
std::size_t grid_index(std::vector<GridSize>& sizes, GridSize size) {
  // A linear search is enough for so few sizes. Entries are only appended, so an index handed out
  // earlier stays valid.
  auto it = std::find(sizes.begin(), sizes.end(), size);
  if (it != sizes.end()) return static_cast<std::size_t>(it - sizes.begin());
  sizes.push_back(size);
  return sizes.size() - 1;
}

}  // namespace

void prepare(const RgbImage& ref, unsigned measures, PreparedReference::Data& out) {
  // Kept so that compare_images can tell later whether the geometry share was made.
  out.measures = measures;
  std::vector<GridSize> sizes;
  // The zeros are placeholders: each index is read only under the same measure bit that sets it.
  std::size_t hash_at = 0, grid_at = 0;
  std::vector<std::size_t> pattern_at;
  if (measures & kPhashBit) hash_at = grid_index(sizes, {kHashSide + 1, kHashSide});
  if (measures & kSsimBit) grid_at = grid_index(sizes, {kSsimSide, kSsimSide});
  if (measures & kTmplBit)
    for (int s : pattern_sides(kTargetSide)) pattern_at.push_back(grid_index(sizes, {s, s}));
  if (measures & kGeomBit) out.geometry = geometry_reference_features(ref);
  // With geometry alone there is no grid or histogram to make, so the sweep is skipped.
  if (!(measures & kFourMeasures)) return;
  ChannelCounts counts;
  const bool hist = measures & kHistBit;
  std::vector<GreyImage> grids = sweep_rgb(ref, sizes, hist ? &counts : nullptr);
  if (measures & kPhashBit) out.hash = dhash64(grids[hash_at]);
  if (measures & kSsimBit) out.grid = grid_stats(grids[grid_at]);
  if (hist) out.hist = normalise(counts);
  for (std::size_t k : pattern_at) out.patterns.push_back(make_pattern(grids[k]));
}

}  // namespace detail

namespace {

// Integers are compared as integers, without a detour through double. A NaN weight compares false
// and so switches its measure off.
bool above_zero(Number w) { return w.is_integer() ? w.as_integer() > 0 : w.value() > 0.0; }

// Number arithmetic that leaves integers only while the result fits.
Number add(Number a, Number b) {
  // On overflow r is discarded and the sum is redone in double: the largest 64-bit integer plus 1
  // gives a real near 9.22e18, not a wrapped negative.
  std::int64_t r;
  if (a.is_integer() && b.is_integer() &&
      !__builtin_add_overflow(a.as_integer(), b.as_integer(), &r))
    return Number::integer(r);
  return Number::real(a.value() + b.value());
}

Number multiply(Number a, Number b) {
  std::int64_t r;
  if (a.is_integer() && b.is_integer() &&
      !__builtin_mul_overflow(a.as_integer(), b.as_integer(), &r))
    return Number::integer(r);
  return Number::real(a.value() * b.value());
}

// ref must hold the share of each measure in the mask, and the mask must come from these same
// weights, or the mean's divisor could be 0.
Comparison score(const PreparedReference::Data& ref, unsigned measures, const RgbImage& cand,
                 const Weights& weights) {
  using namespace detail;
  Comparison result;
  if (measures == 0) return result;
  std::vector<GridSize> sizes;
  std::size_t hash_at = 0, grid_at = 0, target_at = 0;
  if (measures & kPhashBit) hash_at = grid_index(sizes, {kHashSide + 1, kHashSide});
  if (measures & kSsimBit) grid_at = grid_index(sizes, {kSsimSide, kSsimSide});
  if (measures & kTmplBit) target_at = grid_index(sizes, {kTargetSide, kTargetSide});
  ChannelCounts counts;
  const bool hist = measures & kHistBit;
  std::vector<GreyImage> grids;
  if (measures & kFourMeasures) grids = sweep_rgb(cand, sizes, hist ? &counts : nullptr);

  Number tw;
  Number sum;
  // Bit m, kMeasureNames[m] and weights.w[m] all stand for the same measure, so the bit constants
  // must keep that order.
  for (std::size_t m = 0; m < kMeasureNames.size(); ++m) {
    const unsigned bit = 1u << m;
    if (!(measures & bit)) continue;
    Number s;
    switch (bit) {
      case kPhashBit:
        s = phash_score(ref.hash, dhash64(grids[hash_at]));
        break;
      case kSsimBit:
        s = ssim_score(ref.grid, grid_stats(grids[grid_at]));
        break;
      case kHistBit:
        s = Number::real(hist_score(ref.hist, normalise(counts)));
        break;
      case kTmplBit:
        s = Number::real(tmpl_score(ref.patterns, grids[target_at]));
        break;
    }
    result.scores.emplace_back(kMeasureNames[m], s);
    tw = add(tw, weights.w[m]);
  }
  if (measures & kGeomBit) {
    GeometryMatch g = geometry_match(ref.geometry, geometry_features(cand));
    result.scores.emplace_back(kGeometryName, Number::real(g.score));
    result.correspondences = std::move(g.inliers);
    tw = add(tw, weights.geometry);
  }
  // scores has no entry for a measure that is off, so k counts entries while m counts measures.
  // With only phash and histogram on, m = 2 pairs with scores[1]. After the loop k points at the
  // geometry entry.
  std::size_t k = 0;
  for (std::size_t m = 0; m < kMeasureNames.size(); ++m)
    if (measures & (1u << m)) sum = add(sum, multiply(result.scores[k++].second, weights.w[m]));
  if (measures & kGeomBit) sum = add(sum, multiply(result.scores[k].second, weights.geometry));
  // Only weights above 0 were added to tw, and at least one was. Scores of 80 and 50 with weights
  // 30 and 20 give (2400 + 1000) / 50 = 68.
  result.score = Number::real(sum.value() / tw.value());
  return result;
}

// The default weights 30, 30, 20, 20 with geometry 0 give the four low bits, 15.
unsigned measures_on(const Weights& weights) {
  unsigned bits = 0;
  for (std::size_t m = 0; m < weights.w.size(); ++m)
    if (above_zero(weights.w[m])) bits |= 1u << m;
  if (above_zero(weights.geometry)) bits |= detail::kGeomBit;
  return bits;
}

}  // namespace

bool geometry_on(const Weights& weights) { return above_zero(weights.geometry); }

// The four whole-image shares are always made, as cheap as they are; the
// keypoints only when the geometry measure is on.
PreparedReference::PreparedReference(const RgbImage& ref, const Weights& weights)
    : data_(std::make_unique<Data>()), width_(ref.width), height_(ref.height) {
  // Later comparisons may use other weights: any of the four measures can then be switched on, but
  // geometry only if it was on here.
  detail::prepare(ref, detail::kFourMeasures | (measures_on(weights) & detail::kGeomBit), *data_);
}

// Defined here, where Data is a complete type, as unique_ptr needs in order to delete it.
PreparedReference::~PreparedReference() = default;
// A moved-from object has a null data_, so data() must not be called on it until it is assigned
// again.
PreparedReference::PreparedReference(PreparedReference&&) noexcept = default;
PreparedReference& PreparedReference::operator=(PreparedReference&&) noexcept = default;

Comparison compare_images(const PreparedReference& ref, const RgbImage& cand,
                          const Weights& weights) {
  const unsigned measures = measures_on(weights);
  // Without this check the geometry measure would run on features that were never computed and
  // distort the mean silently.
  if ((measures & detail::kGeomBit) && !(ref.data().measures & detail::kGeomBit))
    throw std::invalid_argument("the reference was prepared without the geometry measure");
  return score(ref.data(), measures, cand, weights);
}

Comparison compare_images(const RgbImage& ref, const RgbImage& cand, const Weights& weights) {
  const unsigned measures = measures_on(weights);
  // Returns before any reference work is done, with the integer score 0 and no entries.
  if (measures == 0) return Comparison{};
  // Only the shares of the measures that run: a switched-off measure costs nothing.
  PreparedReference::Data data;
  detail::prepare(ref, measures, data);
  return score(data, measures, cand, weights);
}

}  // namespace quillmer
