#include "matching/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <utility>

#include "matching/simd.h"
#include "platform/mutex.h"

namespace quillmer::detail {

double lanczos3(double t) {
  if (t == 0.0) return 1.0;
  const double a = std::fabs(t);
  if (a >= 3.0) return 0.0;
  // sin(k·π) is not exactly 0 in floating point; the kernel is.
  if (a == std::floor(a)) return 0.0;
  const double x = std::numbers::pi * t;
  const double y = x / 3.0;
  return (std::sin(x) / x) * (std::sin(y) / y);
}

namespace {

std::shared_ptr<const AxisWeights> make_axis_weights(int src, int dst) {
  auto aw = std::make_shared<AxisWeights>();
  aw->src = src;
  aw->dst = dst;
  aw->first.resize(dst);
  aw->count.resize(dst);
  aw->offset.resize(dst);
  const double f = static_cast<double>(src) / dst;
  // Shrinking widens the kernel so that every source pixel contributes.
  const double scale = f > 1.0 ? f : 1.0;
  const double support = 3.0 * scale;
  std::vector<double> w;
  for (int i = 0; i < dst; ++i) {
    const double c = (i + 0.5) * f;
    const int lo = std::max(0, static_cast<int>(std::floor(c - support - 0.5)));
    const int hi = std::min(src - 1, static_cast<int>(std::ceil(c + support - 0.5)));
    w.clear();
    for (int j = lo; j <= hi; ++j) w.push_back(lanczos3((j + 0.5 - c) / scale));
    int a = 0;
    int b = static_cast<int>(w.size());
    while (a < b && w[a] == 0.0) ++a;
    while (b > a && w[b - 1] == 0.0) --b;
    double sum = 0.0;
    for (int k = a; k < b; ++k) sum += w[k];
    aw->offset[i] = static_cast<int>(aw->w.size());
    if (a == b || sum == 0.0) {
      // Cannot happen for a = 3 (the nearest pixel always has weight > 0.5
      // before normalising), but never divide by zero.
      const int j = std::clamp(static_cast<int>(c), 0, src - 1);
      aw->first[i] = j;
      aw->count[i] = 1;
      aw->w.push_back(1.0f);
      continue;
    }
    aw->first[i] = lo + a;
    aw->count[i] = b - a;
    for (int k = a; k < b; ++k) aw->w.push_back(static_cast<float>(w[k] / sum));
  }
  aw->feeds_lo.assign(src, dst);
  aw->feeds_hi.assign(src, 0);
  for (int i = 0; i < dst; ++i) {
    for (int j = aw->first[i], e = j + aw->count[i]; j < e; ++j) {
      aw->feeds_lo[j] = std::min(aw->feeds_lo[j], i);
      aw->feeds_hi[j] = std::max(aw->feeds_hi[j], i + 1);
    }
  }
  return aw;
}

}  // namespace

std::shared_ptr<const AxisWeights> axis_weights(int src, int dst) {
  // A scan sees one reference and candidates of a handful of sizes, so a
  // small table shared by every thread holds nearly everything it needs.
  struct Cache {
    Mutex mu;
    std::map<std::pair<int, int>, std::shared_ptr<const AxisWeights>> entries GUARDED_BY(mu);
  };
  static Cache cache;
  constexpr std::size_t kMaxEntries = 256;
  const auto key = std::make_pair(src, dst);
  {
    MutexLock lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) return it->second;
  }
  auto made = make_axis_weights(src, dst);
  MutexLock lock(cache.mu);
  if (cache.entries.size() >= kMaxEntries) cache.entries.clear();
  return cache.entries.emplace(key, std::move(made)).first->second;
}

namespace {

constexpr int kLanes = GreyResampler::kLanes;

// Horizontal pass over one block: out[i * kLanes + lane] is target pixel i
// of the block's row `lane`. Even and odd taps go to two partial sums (two
// dependency chains), added at the end.
template <class V>
QUILLMER_INLINE void filter_rows_impl(const float* block, const AxisWeights& xw, float* out) {
  constexpr int L = sizeof(V) / sizeof(float);
  constexpr int NV = kLanes / L;
  const int* first = xw.first.data();
  const int* count = xw.count.data();
  const int* offset = xw.offset.data();
  const float* weights = xw.w.data();
  for (int i = 0; i < xw.dst; ++i) {
    const float* src = block + static_cast<std::size_t>(first[i]) * kLanes;
    const float* w = weights + offset[i];
    const int n = count[i];
    V even[NV] = {}, odd[NV] = {};
    int k = 0;
    for (; k + 1 < n; k += 2) {
      const float* a = src + static_cast<std::size_t>(k) * kLanes;
      const float wa = w[k], wb = w[k + 1];
      for (int v = 0; v < NV; ++v) {
        V x, y;
        std::memcpy(&x, a + v * L, sizeof x);
        std::memcpy(&y, a + kLanes + v * L, sizeof y);
        even[v] += wa * x;
        odd[v] += wb * y;
      }
    }
    if (k < n) {
      const float* a = src + static_cast<std::size_t>(k) * kLanes;
      for (int v = 0; v < NV; ++v) {
        V x;
        std::memcpy(&x, a + v * L, sizeof x);
        even[v] += w[k] * x;
      }
    }
    for (int v = 0; v < NV; ++v) {
      const V sum = even[v] + odd[v];
      std::memcpy(out + static_cast<std::size_t>(i) * kLanes + v * L, &sum, sizeof sum);
    }
  }
}

QUILLMER_AVX2 void filter_rows_avx2(const float* block, const AxisWeights& xw, float* out) {
  filter_rows_impl<F32x8>(block, xw, out);
}
void filter_rows_sse(const float* block, const AxisWeights& xw, float* out) {
  filter_rows_impl<F32x4>(block, xw, out);
}
void filter_rows(const float* block, const AxisWeights& xw, float* out) {
  use_avx2() ? filter_rows_avx2(block, xw, out) : filter_rows_sse(block, xw, out);
}

template <class V>
QUILLMER_INLINE void add_scaled_impl(float* __restrict acc, const float* __restrict x, float w,
                                     int n) {
  constexpr int L = sizeof(V) / sizeof(float);
  int i = 0;
  for (; i + L <= n; i += L) {
    V a, b;
    std::memcpy(&a, acc + i, sizeof a);
    std::memcpy(&b, x + i, sizeof b);
    a += w * b;
    std::memcpy(acc + i, &a, sizeof a);
  }
  for (; i < n; ++i) acc[i] += w * x[i];
}

QUILLMER_AVX2 void add_scaled_avx2(float* acc, const float* x, float w, int n) {
  add_scaled_impl<F32x8>(acc, x, w, n);
}
void add_scaled(float* acc, const float* x, float w, int n) {
  use_avx2() ? add_scaled_avx2(acc, x, w, n) : add_scaled_impl<F32x4>(acc, x, w, n);
}

// Rounds to the nearest integer and clips to 0..255. On values already
// clipped to [0, 255], adding 0.5 and truncating is rounding half up.
void round_to_bytes(const float* v, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::min(std::max(v[i], 0.0f), 255.0f);
    out[i] = static_cast<std::uint8_t>(static_cast<int>(a + 0.5f));
  }
}

// Buffers live on per thread: a scan scores thousands of candidates of the
// same few sizes, and fresh zeroed pages for each cost more than filtering.
thread_local std::vector<std::vector<float>> spare_buffers;

// Zeroed when `zero`; otherwise holding finite values of earlier use.
std::vector<float> take_buffer(std::size_t n, bool zero = true) {
  std::vector<float> v;
  if (!spare_buffers.empty()) {
    v = std::move(spare_buffers.back());
    spare_buffers.pop_back();
  }
  if (zero)
    v.assign(n, 0.0f);
  else
    v.resize(n);
  return v;
}

void give_back(std::vector<float>&& v) {
  constexpr std::size_t kMaxSpares = 32;
  constexpr std::size_t kMaxKeptFloats = 4u << 20;
  if (spare_buffers.size() < kMaxSpares && v.capacity() <= kMaxKeptFloats)
    spare_buffers.push_back(std::move(v));
}

}  // namespace

struct GreyResampler::Target {
  GridSize size;
  std::shared_ptr<const AxisWeights> xw;
  std::shared_ptr<const AxisWeights> yw;
  std::vector<float> acc;    // height × width partial sums
  std::vector<float> lanes;  // width × kLanes, the block filtered across
  std::vector<float> row;    // one lane of it, contiguous
};

GreyResampler::GreyResampler(int src_width, int src_height, const std::vector<GridSize>& targets)
    : block_(take_buffer(static_cast<std::size_t>(src_width) * kLanes, false)) {
  targets_.reserve(targets.size());
  for (GridSize size : targets) {
    Target t;
    t.size = size;
    t.xw = axis_weights(src_width, size.width);
    t.yw = axis_weights(src_height, size.height);
    t.acc = take_buffer(static_cast<std::size_t>(size.width) * size.height);
    t.lanes = take_buffer(static_cast<std::size_t>(size.width) * kLanes, false);
    t.row = take_buffer(size.width, false);
    targets_.push_back(std::move(t));
  }
}

GreyResampler::~GreyResampler() {
  give_back(std::move(block_));
  for (Target& t : targets_) {
    give_back(std::move(t.acc));
    give_back(std::move(t.lanes));
    give_back(std::move(t.row));
  }
}

void GreyResampler::push_block(int y0, int rows) {
  for (Target& t : targets_) {
    const int w = t.size.width;
    filter_rows(block_.data(), *t.xw, t.lanes.data());
    const AxisWeights& yw = *t.yw;
    for (int lane = 0; lane < rows; ++lane) {
      const int j = y0 + lane;
      if (yw.feeds_lo[j] >= yw.feeds_hi[j]) continue;
      for (int i = 0; i < w; ++i) t.row[i] = t.lanes[static_cast<std::size_t>(i) * kLanes + lane];
      for (int r = yw.feeds_lo[j]; r < yw.feeds_hi[j]; ++r) {
        const int k = j - yw.first[r];
        if (k < 0 || k >= yw.count[r]) continue;
        add_scaled(t.acc.data() + static_cast<std::size_t>(r) * w, t.row.data(),
                   yw.w[yw.offset[r] + k], w);
      }
    }
  }
}

GreyImage GreyResampler::result(std::size_t k) const {
  const Target& t = targets_.at(k);
  GreyImage out;
  out.width = t.size.width;
  out.height = t.size.height;
  out.px.resize(static_cast<std::size_t>(out.width) * out.height);
  round_to_bytes(t.acc.data(), out.px.size(), out.px.data());
  return out;
}

}  // namespace quillmer::detail
