#include "scans/region.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quillmer {

namespace {

// Fractions that a page computes from whole pixels (120 / 1200) come back
// a hair off when multiplied out again; this much slack keeps them on their
// pixel and lets x + w land a rounding error beyond 1.
constexpr double kSlack = 1e-9;

}  // namespace

std::optional<PhotoRegion> read_region(const nlohmann::json& j) {
  if (!j.is_object() || j.size() != 4) return std::nullopt;
  std::array<Number, 4> v;
  const char* keys[] = {"x", "y", "w", "h"};
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end()) return std::nullopt;
    auto n = Number::from_json(*it);
    if (!n || !std::isfinite(n->value())) return std::nullopt;
    v[i] = *n;
  }
  const double x = v[0].value(), y = v[1].value(), w = v[2].value(), h = v[3].value();
  const bool inside = x >= 0 && y >= 0 && w > 0 && h > 0 && x <= 1 && y <= 1 && w <= 1 && h <= 1 &&
                      x + w <= 1 + kSlack && y + h <= 1 + kSlack;
  if (!inside) return std::nullopt;
  return PhotoRegion{v[0], v[1], v[2], v[3]};
}

nlohmann::json to_json(const PhotoRegion& r) {
  return {{"x", r.x.to_json()}, {"y", r.y.to_json()}, {"w", r.w.to_json()}, {"h", r.h.to_json()}};
}

PixelRect pixel_rect(const PhotoRegion& r, int width, int height) {
  // One axis: [lo, hi) in pixels, rounded outward past the slack.
  auto span = [](double start, double size, int extent, int& lo, int& len) {
    const double a = start * extent, b = (start + size) * extent;
    lo = std::clamp(static_cast<int>(std::floor(a + kSlack * extent)), 0, extent - 1);
    const int hi = std::clamp(static_cast<int>(std::ceil(b - kSlack * extent)), lo + 1, extent);
    len = hi - lo;
  };
  PixelRect p;
  span(r.x.value(), r.w.value(), width, p.x, p.w);
  span(r.y.value(), r.h.value(), height, p.y, p.h);
  return p;
}

void crop(RgbImage& image, const PixelRect& rect) {
  // Row y of the cut lands at or before where it was read from (rect.w is
  // at most the width), so copying the rows in order never overwrites one
  // still to be read.
  const std::size_t row = static_cast<std::size_t>(rect.w) * 3;
  std::uint8_t* out = image.rgb.data();
  for (int y = 0; y < rect.h; ++y)
    std::memmove(out + y * row, image.pixel(rect.x, rect.y + y), row);
  image.width = rect.w;
  image.height = rect.h;
  image.rgb.resize(row * rect.h);
}

}  // namespace quillmer
