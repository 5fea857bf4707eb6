// The steps of the four measures, split at the point where the reference's
// share ends, so that a prepared reference and a per-call computation run
// exactly the same arithmetic. Internal to the matching room.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "matching/image_pass.h"
#include "platform/image.h"
#include "platform/number.h"

namespace quillmer::detail {

inline constexpr int kHashSide = 8;
inline constexpr int kSsimSide = 64;
inline constexpr int kBins = 64;
inline constexpr int kTargetSide = 128;

// "phash": bits of a (side + 1) × side grid, bit side·y + x set when pixel
// (x, y) is strictly brighter than (x + 1, y).
std::vector<bool> dhash_bits(const GreyImage& grid);
// The same for side 8, packed.
std::uint64_t dhash64(const GreyImage& grid);
Number phash_score(std::uint64_t a, std::uint64_t b);

// "ssim": a grid as doubles less their mean, with mean and population variance.
struct GridStats {
  std::vector<double> dev;
  double mean = 0.0;
  double var = 0.0;
};
GridStats grid_stats(const GreyImage& grid);
Number ssim_score(const GridStats& a, const GridStats& b);

// "histogram": per channel, bin counts divided by (pixel count + 1e-10).
using NormHist = std::array<std::vector<double>, 3>;
NormHist normalise(const ChannelCounts& counts);
double hist_score(const NormHist& a, const NormHist& b);

// "template": the pattern sides for a target side, in scale order (64, 96
// and 128 for 128), and a pattern ready to be slid over the target.
std::vector<int> pattern_sides(int target_side);
struct Pattern {
  int side = 0;
  std::vector<double> dev;  // pixel less mean, row by row
  double mean = 0.0;
  double sd = 0.0;  // population standard deviation + 1e-10
};
Pattern make_pattern(const GreyImage& grid);
double tmpl_score(const std::vector<Pattern>& patterns, const GreyImage& target);

}  // namespace quillmer::detail
