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

// Inside one binade every double is a multiple of the same unit u, so from
// a value p there the accumulated walk is the exact progression
// p + j × R, where R is the step rounded to a multiple of u, for as long as
// each result stays strictly inside the binade (and the step does not lie
// exactly halfway between two multiples of u while p is odd in units of u).
// Below 2^-1021 in magnitude every double is a multiple of 2^-1074 and sums
// there are exact, across zero too. Returns how many values of such a run,
// none above bound, can be skipped at once (at most limit), and sets last to
// the final one.
std::int64_t progression_run(double p, double step, Number bound, std::int64_t limit,
                             double& last) {
  if (limit <= 0 || !std::isfinite(p) || !std::isfinite(step)) return 0;
  constexpr std::int64_t kTwo52 = std::int64_t{1} << 52;
  const bool tiny = std::fabs(p) < 0x1p-1021;
  int e = -1022;  // u = 2^(e - 52)
  if (!tiny) {
    int ex;
    std::frexp(p, &ex);
    e = ex - 1;  // |p| in [2^e, 2^(e+1))
  }
  const double t = std::ldexp(step, 52 - e);  // the step in units of u, exactly
  if (!(std::fabs(t) < 0x1p62)) return 0;
  const double rounded = std::nearbyint(t);  // halves to even
  if (rounded == 0) return 0;
  const std::int64_t r = static_cast<std::int64_t>(rounded);
  const std::int64_t P = static_cast<std::int64_t>(std::ldexp(p, 52 - e));
  // A step halfway between two multiples of u rounds each sum to the even
  // neighbour: from an even p that is always p + rounded, from an odd one
  // the first sum differs.
  if (std::fabs(t - std::trunc(t)) == 0.5 && (P & 1) != 0) return 0;
  // The values, in units of u, must stay within [lo, hi]. In a binade that
  // is magnitudes from 2^52 + 1 to 2^53 - 1: every exact sum, within u/2 of
  // its result, then rounds inside the binade.
  std::int64_t lo = -(2 * kTwo52 - 1), hi = 2 * kTwo52 - 1;
  if (!tiny && P > 0) lo = kTwo52 + 1;
  if (!tiny && P < 0) hi = -(kTwo52 + 1);
  std::int64_t k = r > 0 ? (hi - P) / r : (P - lo) / -r;
  if (k > limit) k = limit;
  if (k <= 0) return 0;
  auto value = [&](std::int64_t j) { return std::ldexp(static_cast<double>(P + j * r), e - 52); };
  if (r > 0 && !not_above(value(k), bound)) {
    // Rising: the largest j whose value is not above bound.
    std::int64_t fits = 0, over = k;
    while (fits + 1 < over) {
      std::int64_t mid = fits + (over - fits) / 2;
      (not_above(value(mid), bound) ? fits : over) = mid;
    }
    k = fits;
    if (k == 0) return 0;
  }
  last = value(k);
  return k;
}

// The same count as walk_axis, skipping along exact progressions so that a
// walk of millions of steps costs a few dozen jumps.
std::int64_t count_axis(Number start, Number bound, double step, std::int64_t max_steps) {
  if (!not_above(start, bound)) return 0;
  if (max_steps < 1) return -1;
  std::int64_t n = 1;
  double prev = start.value();
  double v = prev + step;
  while (not_above(v, bound)) {
    if (v == prev || n >= max_steps) return -1;
    ++n;
    prev = v;
    double last;
    if (std::int64_t k = progression_run(prev, step, bound, max_steps - n, last)) {
      n += k;
      prev = last;
    }
    v = prev + step;
  }
  return n;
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
