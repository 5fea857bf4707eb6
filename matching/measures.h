// The four similarity measures. Each takes the reference first and the
// candidate second and returns a score in [0, 1]. Pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image.h"
#include "platform/number.h"

namespace quillmer {

// Lanczos (a = 3) resampling of a grey image to width × height, separable,
// kernel widened by the scale when shrinking, weights renormalised at the
// edges, result rounded and clipped to 8 bits. An image already of the
// target size comes back unchanged; the aspect ratio is never kept.
GreyImage resample(const GreyImage& src, int width, int height);

// Difference hash: side × side bits, bit 8·y + x set when pixel (x, y) of
// the (side + 1) × side grey grid is strictly brighter than (x + 1, y).
std::vector<bool> phash_fast(const RgbImage& img, int side = 8);

// 1 − differing bits / 64; the integer 0 when all bits differ.
Number phash_similarity(const RgbImage& ref, const RgbImage& cand);
// Global SSIM of the 64 × 64 grey grids, (ratio + 1) / 2 clamped to [0, 1];
// the integer 1 when it reaches 1.
Number ssim_similarity(const RgbImage& ref, const RgbImage& cand, int side = 64);
// Mean over R, G, B of the intersection of 64-bin normalised histograms.
double hist_similarity(const RgbImage& ref, const RgbImage& cand, int bins = 64);
// Best (ncc + 1) / 2 of the reference at 64, 96 and 128 pixels square over
// the candidate's 128 × 128 grid.
double tmpl_similarity(const RgbImage& ref, const RgbImage& cand, int target = 128);

}  // namespace quillmer
