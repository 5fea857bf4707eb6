#include "matching/measures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "matching/image_pass.h"
#include "matching/measure_parts.h"

namespace quillmer {

namespace detail {

namespace {

// Sum of a[i] · b[i] in eight interleaved partial sums, combined pairwise.
// Variances and covariances all go through here, so that equal inputs give
// equal sums bit for bit.
__attribute__((target_clones("avx2", "default"))) double dot(const double* __restrict a,
                                                             const double* __restrict b,
                                                             std::size_t n) {
  double p[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) p[k] += a[i + k] * b[i + k];
  for (int k = 0; i < n; ++i, ++k) p[k] += a[i] * b[i];
  return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

// The pixels are integers, so their sum is exact in any order and the mean
// is the correctly rounded quotient.
double mean_of(const std::uint8_t* px, int pitch, int w, int h) {
  std::uint64_t sum = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = px + static_cast<std::size_t>(y) * pitch;
    std::uint32_t s = 0;
    for (int x = 0; x < w; ++x) s += row[x];
    sum += s;
  }
  return static_cast<double>(sum) / (static_cast<double>(w) * h);
}

void deviations(const std::uint8_t* px, int pitch, int w, int h, double mean, double* out) {
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = px + static_cast<std::size_t>(y) * pitch;
    for (int x = 0; x < w; ++x) *out++ = static_cast<double>(row[x]) - mean;
  }
}

}  // namespace

std::vector<bool> dhash_bits(const GreyImage& grid) {
  const int side = grid.height;
  std::vector<bool> bits(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) bits[y * side + x] = grid.at(x, y) > grid.at(x + 1, y);
  return bits;
}

std::uint64_t dhash64(const GreyImage& grid) {
  std::uint64_t h = 0;
  for (int y = 0; y < kHashSide; ++y)
    for (int x = 0; x < kHashSide; ++x)
      if (grid.at(x, y) > grid.at(x + 1, y)) h |= std::uint64_t{1} << (y * kHashSide + x);
  return h;
}

Number phash_score(std::uint64_t a, std::uint64_t b) {
  const int d = std::popcount(a ^ b);
  if (d == 64) return Number::integer(0);
  return Number::real(std::max(0.0, 1.0 - d / 64.0));
}

GridStats grid_stats(const GreyImage& grid) {
  GridStats s;
  const std::size_t n = grid.px.size();
  s.mean = mean_of(grid.px.data(), grid.width, grid.width, grid.height);
  s.dev.resize(n);
  deviations(grid.px.data(), grid.width, grid.width, grid.height, s.mean, s.dev.data());
  s.var = dot(s.dev.data(), s.dev.data(), n) / static_cast<double>(n);
  return s;
}

Number ssim_score(const GridStats& a, const GridStats& b) {
  const double c1 = (0.01 * 255) * (0.01 * 255);
  const double c2 = (0.03 * 255) * (0.03 * 255);
  const std::size_t n = a.dev.size();
  // Formed exactly like the variances: identical grids give cab == va == vb.
  const double cab = dot(a.dev.data(), b.dev.data(), n) / static_cast<double>(n);
  const double ma = a.mean;
  const double mb = b.mean;
  const double numerator = (2 * ma * mb + c1) * (2 * cab + c2);
  const double denominator = (ma * ma + mb * mb + c1) * (a.var + b.var + c2);
  const double score = (numerator / denominator + 1) / 2;
  if (score >= 1.0) return Number::integer(1);
  return Number::real(std::max(0.0, score));
}

NormHist normalise(const ChannelCounts& counts, int bins) {
  bins = std::max(1, bins);
  const double total = static_cast<double>(counts.pixels) + 1e-10;
  NormHist h;
  for (int ch = 0; ch < 3; ++ch) {
    std::vector<std::uint64_t> n(bins, 0);
    for (int v = 0; v < 256; ++v) n[v * bins / 256] += counts.n[ch][v];
    h[ch].resize(bins);
    for (int k = 0; k < bins; ++k) h[ch][k] = static_cast<double>(n[k]) / total;
  }
  return h;
}

double hist_score(const NormHist& a, const NormHist& b) {
  double ch_score[3];
  for (int ch = 0; ch < 3; ++ch) {
    double s = 0.0;
    for (std::size_t k = 0; k < a[ch].size(); ++k) s += std::min(a[ch][k], b[ch][k]);
    ch_score[ch] = s;
  }
  return (ch_score[0] + ch_score[1] + ch_score[2]) / 3;
}

std::vector<int> pattern_sides(int target_side) {
  std::vector<int> sides;
  for (double scale : {0.5, 0.75, 1.0}) {
    const int s = std::max(16, static_cast<int>(target_side * scale));
    if (s <= target_side) sides.push_back(s);
  }
  return sides;
}

Pattern make_pattern(const GreyImage& grid) {
  Pattern p;
  p.side = grid.width;
  const std::size_t n = grid.px.size();
  p.mean = mean_of(grid.px.data(), grid.width, grid.width, grid.height);
  p.dev.resize(n);
  deviations(grid.px.data(), grid.width, grid.width, grid.height, p.mean, p.dev.data());
  p.sd = std::sqrt(dot(p.dev.data(), p.dev.data(), n) / static_cast<double>(n)) + 1e-10;
  return p;
}

double tmpl_score(const std::vector<Pattern>& patterns, const GreyImage& target) {
  const int t = target.width;
  double best = 0.0;
  std::vector<double> window;
  for (const Pattern& p : patterns) {
    const int s = p.side;
    if (s > t) continue;
    const int stride = std::max(1, s / 4);
    const std::size_t n = static_cast<std::size_t>(s) * s;
    const double count = static_cast<double>(n);
    window.resize(n);
    for (int y = 0; y <= t - s; y += stride) {
      for (int x = 0; x <= t - s; x += stride) {
        const std::uint8_t* corner = target.px.data() + static_cast<std::size_t>(y) * t + x;
        const double wm = mean_of(corner, t, s, s);
        deviations(corner, t, s, s, wm, window.data());
        const double ws = std::sqrt(dot(window.data(), window.data(), n) / count) + 1e-10;
        const double ncc = (dot(p.dev.data(), window.data(), n) / count) / (p.sd * ws);
        const double score = (ncc + 1) / 2;
        if (score > best) best = score;
      }
    }
  }
  return best;
}

}  // namespace detail

GreyImage resample(const GreyImage& src, int width, int height) {
  if (src.width == width && src.height == height) return src;
  if (width < 1 || height < 1 || src.width < 1 || src.height < 1) return GreyImage{};
  return std::move(detail::sweep_grey(src, {{width, height}})[0]);
}

std::vector<bool> phash_fast(const RgbImage& img, int side) {
  return detail::dhash_bits(detail::sweep_rgb(img, {{side + 1, side}}, nullptr)[0]);
}

Number phash_similarity(const RgbImage& ref, const RgbImage& cand) {
  const detail::GridSize size{detail::kHashSide + 1, detail::kHashSide};
  return detail::phash_score(detail::dhash64(detail::sweep_rgb(ref, {size}, nullptr)[0]),
                             detail::dhash64(detail::sweep_rgb(cand, {size}, nullptr)[0]));
}

Number ssim_similarity(const RgbImage& ref, const RgbImage& cand, int side) {
  const detail::GridSize size{side, side};
  return detail::ssim_score(detail::grid_stats(detail::sweep_rgb(ref, {size}, nullptr)[0]),
                            detail::grid_stats(detail::sweep_rgb(cand, {size}, nullptr)[0]));
}

double hist_similarity(const RgbImage& ref, const RgbImage& cand, int bins) {
  detail::ChannelCounts a, b;
  detail::sweep_rgb(ref, {}, &a);
  detail::sweep_rgb(cand, {}, &b);
  return detail::hist_score(detail::normalise(a, bins), detail::normalise(b, bins));
}

double tmpl_similarity(const RgbImage& ref, const RgbImage& cand, int target) {
  const GreyImage t = detail::sweep_rgb(cand, {{target, target}}, nullptr)[0];
  std::vector<detail::GridSize> sizes;
  for (int s : detail::pattern_sides(target)) sizes.push_back({s, s});
  std::vector<detail::Pattern> patterns;
  for (const GreyImage& g : detail::sweep_rgb(ref, sizes, nullptr))
    patterns.push_back(detail::make_pattern(g));
  return detail::tmpl_score(patterns, t);
}

}  // namespace quillmer
