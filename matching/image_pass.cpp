#include "matching/image_pass.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "matching/simd.h"

namespace quillmer::detail {

namespace {

constexpr int kLanes = GreyResampler::kLanes;

// Channel counts through joint tables of 6-bit bins: red with green of
// each pixel (even and odd pixels apart), and the blue of one pixel with the
// blue of the next: 1.5 table updates a pixel instead of 3, and runs of
// equal values (flat sky) spread over more counters. 16-bit counters keep
// the three tables in the first-level cache; they are added into the
// totals before any of them can overflow.
class JointCounter {
 public:
  // Rows longer than this go in parts of an even length.
  static constexpr int kPart = 2 * (65535 / 2 - 1);

  explicit JointCounter(ChannelCounts& out) : out_(out) {}
  ~JointCounter() { flush(); }

  void count_row(const std::uint8_t* p, int width) {
    for (; width > kPart; width -= kPart, p += 3 * kPart) {
      reserve(kPart);
      count_pixels(p, kPart);
    }
    reserve(width);
    count_pixels(p, width);
  }

  // Makes room for `width` more pixels (at most kPart), which then go
  // through count_pixels and count16 from an even pixel on.
  void reserve(int width) {
    if (pairs_ + width / 2 + 1 > kMaxPairs) flush();
    pairs_ += width / 2 + 1;
  }

  // Counts `width` pixels from an even one.
  void count_pixels(const std::uint8_t* p, int width) {
    int x = 0;
    // Eight bytes at a time hold a pair of pixels; a third pixel after
    // them keeps the load inside the row.
    for (; x + 3 <= width; x += 2, p += 6) {
      std::uint64_t v;
      std::memcpy(&v, p, sizeof v);
      ++rg_even_[((v & 0xfc) << 4) | ((v >> 10) & 0x3f)];
      ++rg_odd_[(((v >> 24) & 0xfc) << 4) | ((v >> 34) & 0x3f)];
      ++bb_[(((v >> 16) & 0xfc) << 4) | ((v >> 42) & 0x3f)];
    }
    for (; x + 2 <= width; x += 2, p += 6) {
      ++rg_even_[(p[0] >> 2) << 6 | (p[1] >> 2)];
      ++rg_odd_[(p[3] >> 2) << 6 | (p[4] >> 2)];
      ++bb_[(p[2] >> 2) << 6 | (p[5] >> 2)];
    }
    if (x < width) {
      ++rg_even_[(p[0] >> 2) << 6 | (p[1] >> 2)];
      ++out_.n[2][p[2] >> 2];
    }
  }

  // Counts 16 pixels from an even one, given as their red-green table
  // indices and the blue-blue indices of their 8 pairs.
  void count16(const std::uint16_t* rg, const std::uint16_t* bb) {
    for (int k = 0; k < 8; ++k) {
      ++rg_even_[rg[2 * k]];
      ++rg_odd_[rg[2 * k + 1]];
      ++bb_[bb[k]];
    }
  }

 private:
  static constexpr int kMaxPairs = 65535;

  void flush() {
    for (int i = 0; i < 64; ++i) {
      for (int j = 0; j < 64; ++j) {
        const int k = i * 64 + j;
        const std::uint32_t rg = std::uint32_t{rg_even_[k]} + rg_odd_[k];
        out_.n[0][i] += rg;
        out_.n[1][j] += rg;
        out_.n[2][i] += bb_[k];
        out_.n[2][j] += bb_[k];
      }
    }
    std::memset(rg_even_, 0, sizeof rg_even_);
    std::memset(rg_odd_, 0, sizeof rg_odd_);
    std::memset(bb_, 0, sizeof bb_);
    pairs_ = 0;
  }

  ChannelCounts& out_;
  int pairs_ = 0;  // table updates per table since the last flush, at most
  std::uint16_t rg_even_[64 * 64] = {};
  std::uint16_t rg_odd_[64 * 64] = {};
  std::uint16_t bb_[64 * 64] = {};
};

#if QUILLMER_X86
// pshufb masks that gather channel `ch` of 16 packed RGB pixels from each
// of the three 16-byte loads that hold them; -128 gives a zero byte.
struct DeinterleaveMasks {
  alignas(16) std::int8_t m[3][3][16];
};

constexpr DeinterleaveMasks make_masks() {
  DeinterleaveMasks d{};
  for (int ch = 0; ch < 3; ++ch)
    for (int src = 0; src < 3; ++src)
      for (int k = 0; k < 16; ++k) {
        const int at = 3 * k + ch;
        d.m[ch][src][k] = static_cast<std::int8_t>(at / 16 == src ? at % 16 : -128);
      }
  return d;
}

constexpr DeinterleaveMasks kMasks = make_masks();

QUILLMER_AVX2 __m128i gather_channel(int ch, __m128i a, __m128i b, __m128i c) {
  const auto* m = kMasks.m[ch];
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(m[0]))),
                   _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(m[1])))),
      _mm_shuffle_epi8(c, _mm_load_si128(reinterpret_cast<const __m128i*>(m[2]))));
}

QUILLMER_AVX2 __m256 to_float(__m128i bytes8) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes8));
}

// Grey values of one row, written as floats to lane `lane` of a block; with
// a counter, the row's pixels are counted into it on the way (room made for
// them already), from the channels the conversion has already taken apart.
//
// The luma sum 299 R + 587 G + 114 B + 500.5 is exact in float (below
// 2^24), and its quotient by 1000 lies at least 0.0005 from an integer, far
// more than the error of multiplying by 0.001f: truncation gives exactly
// (299 R + 587 G + 114 B + 500) / 1000 in integers.
QUILLMER_AVX2 void grey_to_lane_avx2(const std::uint8_t* rgb, int width, int lane, float* block,
                                     JointCounter* counter) {
  const __m256 kr = _mm256_set1_ps(299.0f), kg = _mm256_set1_ps(587.0f),
               kb = _mm256_set1_ps(114.0f), bias = _mm256_set1_ps(500.5f),
               scale = _mm256_set1_ps(0.001f);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* p = rgb + 3 * x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i r = gather_channel(0, a, b, c);
    const __m128i g = gather_channel(1, a, b, c);
    const __m128i bl = gather_channel(2, a, b, c);
    if (counter) {
      // Red-green index (r / 4) * 64 + g / 4 of each pixel; blue-blue
      // (b_even / 4) * 64 + b_odd / 4 of each pair, from the blues taken
      // two by two as 16-bit lanes.
      alignas(32) std::uint16_t rg[16];
      alignas(16) std::uint16_t bb[8];
      const __m256i r16 = _mm256_cvtepu8_epi16(r), g16 = _mm256_cvtepu8_epi16(g);
      _mm256_store_si256(reinterpret_cast<__m256i*>(rg),
                         _mm256_or_si256(_mm256_slli_epi16(_mm256_srli_epi16(r16, 2), 6),
                                         _mm256_srli_epi16(g16, 2)));
      _mm_store_si128(reinterpret_cast<__m128i*>(bb),
                      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(bl, _mm_set1_epi16(0xfc)), 4),
                                   _mm_srli_epi16(bl, 10)));
      counter->count16(rg, bb);
    }
    float* out = block + static_cast<std::size_t>(x) * kLanes + lane;
    for (int half = 0; half < 2; ++half) {
      const int shift = 8 * half;
      const __m128i r8 = half ? _mm_srli_si128(r, 8) : r;
      const __m128i g8 = half ? _mm_srli_si128(g, 8) : g;
      const __m128i b8 = half ? _mm_srli_si128(bl, 8) : bl;
      __m256 sum = _mm256_add_ps(_mm256_mul_ps(to_float(r8), kr), _mm256_mul_ps(to_float(g8), kg));
      sum = _mm256_add_ps(_mm256_add_ps(sum, _mm256_mul_ps(to_float(b8), kb)), bias);
      const __m256 grey = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(_mm256_mul_ps(sum, scale)));
      alignas(32) float v[8];
      _mm256_store_ps(v, grey);
      for (int k = 0; k < 8; ++k) out[(shift + k) * kLanes] = v[k];
    }
  }
  if (counter) counter->count_pixels(rgb + 3 * x, width - x);
  for (; x < width; ++x) {
    const std::uint8_t* p = rgb + 3 * x;
    block[static_cast<std::size_t>(x) * kLanes + lane] = luma(p[0], p[1], p[2]);
  }
}
#endif

void grey_to_lane(const std::uint8_t* rgb, int width, int lane, float* block,
                  JointCounter* counter = nullptr) {
#if QUILLMER_X86
  if (use_avx2()) return grey_to_lane_avx2(rgb, width, lane, block, counter);
#endif
  if (counter) counter->count_pixels(rgb, width);
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* p = rgb + 3 * x;
    block[static_cast<std::size_t>(x) * kLanes + lane] = luma(p[0], p[1], p[2]);
  }
}

void spread_row(const std::uint8_t* grey, int width, int lane, float* block) {
  for (int x = 0; x < width; ++x) block[static_cast<std::size_t>(x) * kLanes + lane] = grey[x];
}

}  // namespace

std::vector<GreyImage> sweep_rgb(const RgbImage& img, const std::vector<GridSize>& sizes,
                                 ChannelCounts* counts) {
  const int w = img.width;
  const int h = img.height;
  std::unique_ptr<JointCounter> counter;
  if (counts) counter = std::make_unique<JointCounter>(*counts);
  std::unique_ptr<GreyResampler> rs;
  if (!sizes.empty()) rs = std::make_unique<GreyResampler>(w, h, sizes);
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  for (int y0 = 0; y0 < h; y0 += kLanes) {
    const int rows = std::min(kLanes, h - y0);
    for (int lane = 0; lane < rows; ++lane) {
      const std::uint8_t* row = img.rgb.data() + (y0 + lane) * stride;
      if (counter && rs && w <= JointCounter::kPart) {
        // Counted as the conversion reads the row.
        counter->reserve(w);
        grey_to_lane(row, w, lane, rs->block(), counter.get());
        continue;
      }
      if (counter) counter->count_row(row, w);
      if (rs) grey_to_lane(row, w, lane, rs->block());
    }
    if (rs) rs->push_block(y0, rows);
  }
  if (counts) {
    counter.reset();  // adds its tables into *counts
    counts->pixels += static_cast<std::uint64_t>(w) * h;
  }
  std::vector<GreyImage> out;
  for (std::size_t k = 0; k < sizes.size(); ++k) out.push_back(rs->result(k));
  return out;
}

std::vector<GreyImage> sweep_grey(const GreyImage& img, const std::vector<GridSize>& sizes) {
  const int w = img.width;
  const int h = img.height;
  GreyResampler rs(w, h, sizes);
  for (int y0 = 0; y0 < h; y0 += kLanes) {
    const int rows = std::min(kLanes, h - y0);
    for (int lane = 0; lane < rows; ++lane)
      spread_row(img.px.data() + static_cast<std::size_t>(y0 + lane) * w, w, lane, rs.block());
    rs.push_block(y0, rows);
  }
  std::vector<GreyImage> out;
  for (std::size_t k = 0; k < sizes.size(); ++k) out.push_back(rs.result(k));
  return out;
}

}  // namespace quillmer::detail
