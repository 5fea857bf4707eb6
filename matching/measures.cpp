#include "matching/measures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "matching/image_pass.h"
#include "matching/measure_parts.h"
#include "matching/simd.h"

namespace quillmer {

namespace detail {

namespace {

// Eight partial sums, held in vectors of 2 or 4 doubles, added pairwise.
template <class V>
QUILLMER_INLINE double combine(const V* p) {
  double q[8];
  std::memcpy(q, p, sizeof q);
  return ((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]));
}

// Sum of a[i] · b[i] in eight interleaved partial sums. Variance and
// covariance of "ssim" both go through here, so that equal inputs give
// equal sums bit for bit.
template <class V>
QUILLMER_INLINE double dot_impl(const double* a, const double* b, std::size_t n) {
  constexpr int L = sizeof(V) / sizeof(double);
  constexpr int NV = 8 / L;
  V p[NV] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int v = 0; v < NV; ++v) {
      V x, y;
      std::memcpy(&x, a + i + v * L, sizeof x);
      std::memcpy(&y, b + i + v * L, sizeof y);
      p[v] += x * y;
    }
  }
  double tail[8] = {};
  for (int k = 0; i < n; ++i, ++k) tail[k] = a[i] * b[i];
  for (int v = 0; v < NV; ++v) {
    V t;
    std::memcpy(&t, tail + v * L, sizeof t);
    p[v] += t;
  }
  return combine(p);
}

QUILLMER_AVX2 double dot_avx2(const double* a, const double* b, std::size_t n) {
  return dot_impl<F64x4>(a, b, n);
}
double dot(const double* a, const double* b, std::size_t n) {
  return use_avx2() ? dot_avx2(a, b, n) : dot_impl<F64x2>(a, b, n);
}

// Over the w × h pixels at px (rows `pitch` apart), with d = pixel − mean:
// Σ d² into *sq and, when kCross, Σ other · d into *cross, `other` holding
// w × h doubles row by row. Both in the same eight partial sums (by column
// modulo 8), so that other == d gives *cross == *sq bit for bit.
template <class V, class U, bool kCross>
QUILLMER_INLINE void deviation_sums_impl(const std::uint8_t* px, int pitch, int w, int h,
                                         double mean, const double* other, double* sq,
                                         double* cross) {
  constexpr int L = sizeof(V) / sizeof(double);
  constexpr int NV = 8 / L;
  V q[NV] = {}, c[NV] = {};
  const V m = V{} + mean;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = px + static_cast<std::size_t>(y) * pitch;
    const double* o = kCross ? other + static_cast<std::size_t>(y) * w : nullptr;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      for (int v = 0; v < NV; ++v) {
        U u;
        std::memcpy(&u, row + x + v * L, sizeof u);
        const V d = __builtin_convertvector(u, V) - m;
        q[v] += d * d;
        if constexpr (kCross) {
          V ov;
          std::memcpy(&ov, o + x + v * L, sizeof ov);
          c[v] += ov * d;
        }
      }
    }
    if (x < w) {
      double tq[8] = {}, tc[8] = {};
      for (int k = 0; x < w; ++x, ++k) {
        const double d = static_cast<double>(row[x]) - mean;
        tq[k] = d * d;
        if constexpr (kCross) tc[k] = o[x] * d;
      }
      for (int v = 0; v < NV; ++v) {
        V a, b;
        std::memcpy(&a, tq + v * L, sizeof a);
        std::memcpy(&b, tc + v * L, sizeof b);
        q[v] += a;
        if constexpr (kCross) c[v] += b;
      }
    }
  }
  *sq = combine(q);
  if constexpr (kCross) *cross = combine(c);
}

QUILLMER_AVX2 void deviation_sums_avx2(const std::uint8_t* px, int pitch, int w, int h, double mean,
                                       const double* other, double* sq, double* cross) {
  if (other)
    deviation_sums_impl<F64x4, U8x4, true>(px, pitch, w, h, mean, other, sq, cross);
  else
    deviation_sums_impl<F64x4, U8x4, false>(px, pitch, w, h, mean, nullptr, sq, nullptr);
}

void deviation_sums(const std::uint8_t* px, int pitch, int w, int h, double mean,
                    const double* other, double* sq, double* cross) {
  if (use_avx2()) return deviation_sums_avx2(px, pitch, w, h, mean, other, sq, cross);
  if (other)
    deviation_sums_impl<F64x2, U8x2, true>(px, pitch, w, h, mean, other, sq, cross);
  else
    deviation_sums_impl<F64x2, U8x2, false>(px, pitch, w, h, mean, nullptr, sq, nullptr);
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

// Kept apart, and never contracted into fused multiply-adds, so that each
// product and sum is rounded on its own: identical grids then give a
// numerator equal to the denominator. GCC takes that as a function
// attribute, clang as a pragma in the body.
#if defined(__clang__)
#define QUILLMER_NO_FP_CONTRACT noinline
#else
#define QUILLMER_NO_FP_CONTRACT optimize("fp-contract=off"), noinline
#endif
__attribute__((QUILLMER_NO_FP_CONTRACT)) double ssim_ratio(double ma, double mb, double va,
                                                           double vb, double cab) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  const double c1 = (0.01 * 255) * (0.01 * 255);
  const double c2 = (0.03 * 255) * (0.03 * 255);
  const double numerator = (2 * ma * mb + c1) * (2 * cab + c2);
  const double denominator = (ma * ma + mb * mb + c1) * (va + vb + c2);
  return numerator / denominator;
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
  const std::size_t n = a.dev.size();
  // Formed exactly like the variances: identical grids give cab == va == vb.
  const double cab = dot(a.dev.data(), b.dev.data(), n) / static_cast<double>(n);
  const double score = (ssim_ratio(a.mean, b.mean, a.var, b.var, cab) + 1) / 2;
  if (score >= 1.0) return Number::integer(1);
  return Number::real(std::max(0.0, score));
}

NormHist normalise(const ChannelCounts& counts) {
  const double total = static_cast<double>(counts.pixels) + 1e-10;
  NormHist h;
  for (int ch = 0; ch < 3; ++ch) {
    h[ch].resize(kBins);
    for (int k = 0; k < kBins; ++k) h[ch][k] = static_cast<double>(counts.n[ch][k]) / total;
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
  double sq = 0;
  deviation_sums(grid.px.data(), grid.width, grid.width, grid.height, p.mean, nullptr, &sq,
                 nullptr);
  p.sd = std::sqrt(sq / static_cast<double>(n)) + 1e-10;
  return p;
}

double tmpl_score(const std::vector<Pattern>& patterns, const GreyImage& target) {
  const int t = target.width;
  double best = 0.0;
  for (const Pattern& p : patterns) {
    const int s = p.side;
    if (s > t) continue;
    const int stride = std::max(1, s / 4);
    const double count = static_cast<double>(s) * s;
    for (int y = 0; y <= t - s; y += stride) {
      for (int x = 0; x <= t - s; x += stride) {
        const std::uint8_t* corner = target.px.data() + static_cast<std::size_t>(y) * t + x;
        const double wm = mean_of(corner, t, s, s);
        double sq = 0, cross = 0;
        // The window's deviations are formed exactly like the pattern's.
        deviation_sums(corner, t, s, s, wm, p.dev.data(), &sq, &cross);
        const double ws = std::sqrt(sq / count) + 1e-10;
        const double ncc = (cross / count) / (p.sd * ws);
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
  if (bins == detail::kBins) {
    detail::ChannelCounts a, b;
    detail::sweep_rgb(ref, {}, &a);
    detail::sweep_rgb(cand, {}, &b);
    return detail::hist_score(detail::normalise(a), detail::normalise(b));
  }
  bins = std::clamp(bins, 1, 256);
  auto norm = [bins](const RgbImage& img) {
    detail::NormHist h;
    const double total = static_cast<double>(img.width) * img.height + 1e-10;
    for (int ch = 0; ch < 3; ++ch) {
      std::vector<std::uint64_t> n(bins, 0);
      for (std::size_t i = ch; i < img.rgb.size(); i += 3) ++n[img.rgb[i] * bins / 256];
      for (std::uint64_t c : n) h[ch].push_back(static_cast<double>(c) / total);
    }
    return h;
  };
  return detail::hist_score(norm(ref), norm(cand));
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
