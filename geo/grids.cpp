// Point grids laid out in metres. Coordinates are accumulated step by step
// (never start + k * step) and the bound test is made on the accumulated
// value, so whether a row or column that ought to land exactly on a bound is
// included depends on double rounding. The counting forms walk the same
// values, so their counts always agree with the lists.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "geo/geo.h"

namespace quillmer {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kTwo63 = 9223372036854775808.0;

// v <= bound, exact even when bound is an integer that a double cannot hold.
bool not_above(double v, Number bound) {
  if (!bound.is_integer()) return v <= bound.value();
  if (std::isnan(v)) return false;
  if (v >= kTwo63) return false;
  if (v < -kTwo63) return true;
  // An integer is at least v exactly when it is at least ceil(v).
  return static_cast<std::int64_t>(std::ceil(v)) <= bound.as_integer();
}

bool not_above(Number v, Number bound) {
  if (v.is_integer() && bound.is_integer()) return v.as_integer() <= bound.as_integer();
  if (v.is_integer()) {
    // An integer is at most d exactly when it is at most floor(d).
    double d = bound.value();
    if (std::isnan(d)) return false;
    if (d >= kTwo63) return true;
    if (d < -kTwo63) return false;
    return v.as_integer() <= static_cast<std::int64_t>(std::floor(d));
  }
  return not_above(v.value(), bound);
}

// Walks start, start + step, start + step + step, ... while the value is not
// above bound, handing each value to visit. Returns the number of values, or
// -1 once more than max_steps values would be walked or the step stops
// moving the value (the walk would then never end).
template <class Visit>
std::int64_t walk_axis(Number start, Number bound, double step, std::int64_t max_steps,
                       Visit&& visit) {
  if (!not_above(start, bound)) return 0;
  if (max_steps < 1) return -1;
  visit(start);
  std::int64_t n = 1;
  double prev = start.value();
  double v = prev + step;
  while (not_above(v, bound)) {
    if (v == prev || n >= max_steps) return -1;
    visit(Number::real(v));
    ++n;
    prev = v;
    v += step;
  }
  return n;
}

std::int64_t count_axis(Number start, Number bound, double step, std::int64_t max_steps) {
  return walk_axis(start, bound, step, max_steps, [](Number) {});
}

double longitude_step(double spacing_m, double ref_lat) {
  return spacing_m / (kMetresPerDegree * std::cos(ref_lat * kDegToRad));
}

std::int64_t product_or_fail(std::int64_t rows, std::int64_t cols) {
  if (rows < 0 || cols < 0) return -1;
  // Both are at most max_steps; their product fits unless max_steps is huge.
  std::int64_t out;
  if (__builtin_mul_overflow(rows, cols, &out)) return -1;
  return out;
}

}  // namespace

double mid_latitude(const SearchBounds& b) {
  if (b.south.is_integer() && b.north.is_integer()) {
    // The exact sum, rounded once; halving a double is exact.
    __int128 sum = static_cast<__int128>(b.south.as_integer()) + b.north.as_integer();
    return static_cast<double>(sum) / 2;
  }
  return (b.south.value() + b.north.value()) / 2;
}

std::vector<GeoPoint> grid_points(const SearchBounds& b, double spacing_m) {
  const double lat_step = spacing_m / kMetresPerDegree;
  const double lng_step = longitude_step(spacing_m, mid_latitude(b));
  constexpr auto kUnbounded = std::numeric_limits<std::int64_t>::max();
  std::vector<GeoPoint> out;
  walk_axis(b.south, b.north, lat_step, kUnbounded, [&](Number lat) {
    walk_axis(b.west, b.east, lng_step, kUnbounded, [&](Number lng) {
      out.push_back(GeoPoint{lat, lng});
    });
  });
  return out;
}

std::int64_t count_grid_points(const SearchBounds& b, double spacing_m, std::int64_t max_steps) {
  const double lat_step = spacing_m / kMetresPerDegree;
  std::int64_t rows = count_axis(b.south, b.north, lat_step, max_steps);
  if (rows <= 0) return rows;
  // Every row starts at west and takes the same steps, so one walk sizes all.
  std::int64_t cols =
      count_axis(b.west, b.east, longitude_step(spacing_m, mid_latitude(b)), max_steps);
  return product_or_fail(rows, cols);
}

std::vector<GeoPoint> fine_points(double clat, double clng, double radius_m, double spacing_m) {
  const double lat_half = radius_m / kMetresPerDegree;
  const double lng_half = longitude_step(radius_m, clat);
  const double lat_step = spacing_m / kMetresPerDegree;
  const double lng_step = longitude_step(spacing_m, clat);
  constexpr auto kUnbounded = std::numeric_limits<std::int64_t>::max();
  const Number lng_start = Number::real(clng - lng_half);
  const Number lng_end = Number::real(clng + lng_half);
  std::vector<GeoPoint> out;
  walk_axis(Number::real(clat - lat_half), Number::real(clat + lat_half), lat_step, kUnbounded,
            [&](Number lat) {
              walk_axis(lng_start, lng_end, lng_step, kUnbounded, [&](Number lng) {
                out.push_back(GeoPoint{lat, lng});
              });
            });
  return out;
}

std::int64_t count_fine_points(double clat, double clng, double radius_m, double spacing_m,
                               std::int64_t max_steps) {
  const double lat_half = radius_m / kMetresPerDegree;
  std::int64_t rows = count_axis(Number::real(clat - lat_half), Number::real(clat + lat_half),
                                 spacing_m / kMetresPerDegree, max_steps);
  if (rows <= 0) return rows;
  const double lng_half = longitude_step(radius_m, clat);
  std::int64_t cols = count_axis(Number::real(clng - lng_half), Number::real(clng + lng_half),
                                 longitude_step(spacing_m, clat), max_steps);
  return product_or_fail(rows, cols);
}

}  // namespace quillmer
