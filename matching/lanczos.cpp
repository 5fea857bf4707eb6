#include "matching/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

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
  return aw;
}

}  // namespace

std::shared_ptr<const AxisWeights> axis_weights(int src, int dst) {
  // A scan sees one reference and candidates of a handful of sizes, so a
  // small table shared by every thread holds nearly everything it needs.
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::shared_ptr<const AxisWeights>> cache;
  constexpr std::size_t kMaxEntries = 256;
  const auto key = std::make_pair(src, dst);
  {
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  auto made = make_axis_weights(src, dst);
  std::lock_guard lock(mu);
  if (cache.size() >= kMaxEntries) cache.clear();
  return cache.emplace(key, std::move(made)).first->second;
}

namespace {

constexpr int kLanes = GreyResampler::kLanes;
typedef float LaneVec __attribute__((vector_size(kLanes * sizeof(float))));

// Horizontal pass over one block: out[i * kLanes + lane] is target pixel i
// of the block's row `lane`. Taps are summed in source order.
__attribute__((target_clones("avx2", "default"))) void filter_rows(const float* block,
                                                                   const AxisWeights& xw,
                                                                   float* out) {
  const int* first = xw.first.data();
  const int* count = xw.count.data();
  const int* offset = xw.offset.data();
  const float* weights = xw.w.data();
  for (int i = 0; i < xw.dst; ++i) {
    const float* src = block + static_cast<std::size_t>(first[i]) * kLanes;
    const float* w = weights + offset[i];
    LaneVec acc = {};
    for (int k = 0, n = count[i]; k < n; ++k) {
      LaneVec s;
      std::memcpy(&s, src + static_cast<std::size_t>(k) * kLanes, sizeof s);
      acc += w[k] * s;
    }
    std::memcpy(out + static_cast<std::size_t>(i) * kLanes, &acc, sizeof acc);
  }
}

__attribute__((target_clones("avx2", "default"))) void add_scaled(float* __restrict acc,
                                                                  const float* __restrict x,
                                                                  float w, int n) {
  for (int i = 0; i < n; ++i) acc[i] += w * x[i];
}

}  // namespace

struct GreyResampler::Target {
  GridSize size;
  std::shared_ptr<const AxisWeights> xw;
  std::shared_ptr<const AxisWeights> yw;
  std::vector<int> row_lo;   // per source row: first target row it feeds
  std::vector<int> row_hi;   // per source row: one past the last
  std::vector<float> acc;    // height × width partial sums
  std::vector<float> lanes;  // width × kLanes, the block filtered across
  std::vector<float> row;    // one lane of it, contiguous
};

GreyResampler::GreyResampler(int src_width, int src_height, const std::vector<GridSize>& targets)
    : src_width_(src_width),
      src_height_(src_height),
      block_(static_cast<std::size_t>(src_width) * kLanes, 0.0f) {
  targets_.reserve(targets.size());
  for (GridSize size : targets) {
    Target t;
    t.size = size;
    t.xw = axis_weights(src_width, size.width);
    t.yw = axis_weights(src_height, size.height);
    t.row_lo.assign(src_height, size.height);
    t.row_hi.assign(src_height, 0);
    for (int r = 0; r < size.height; ++r) {
      for (int j = t.yw->first[r], e = j + t.yw->count[r]; j < e; ++j) {
        t.row_lo[j] = std::min(t.row_lo[j], r);
        t.row_hi[j] = std::max(t.row_hi[j], r + 1);
      }
    }
    t.acc.assign(static_cast<std::size_t>(size.width) * size.height, 0.0f);
    t.lanes.resize(static_cast<std::size_t>(size.width) * kLanes);
    t.row.resize(size.width);
    targets_.push_back(std::move(t));
  }
}

GreyResampler::~GreyResampler() = default;

void GreyResampler::push_block(int y0, int rows) {
  for (Target& t : targets_) {
    const int w = t.size.width;
    filter_rows(block_.data(), *t.xw, t.lanes.data());
    const AxisWeights& yw = *t.yw;
    for (int lane = 0; lane < rows; ++lane) {
      const int j = y0 + lane;
      if (t.row_lo[j] >= t.row_hi[j]) continue;
      for (int i = 0; i < w; ++i) t.row[i] = t.lanes[static_cast<std::size_t>(i) * kLanes + lane];
      for (int r = t.row_lo[j]; r < t.row_hi[j]; ++r) {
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
  out.px.resize(t.acc.size());
  for (std::size_t i = 0; i < t.acc.size(); ++i) {
    const float v = std::floor(t.acc[i] + 0.5f);
    out.px[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
  return out;
}

}  // namespace quillmer::detail
