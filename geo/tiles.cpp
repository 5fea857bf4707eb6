// Web Mercator tile addressing. Nothing is clamped or wrapped: positions
// outside the tiling give columns and rows outside 0 .. 2^z - 1, and the
// conversion to integers truncates toward zero.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

#include "geo/geo.h"

namespace quillmer {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

std::int64_t truncate_to_int(double v) {
  // Doubles in [-2^63, 2^63) truncate to a representable integer; NaN fails
  // both tests.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
    throw std::overflow_error("tile position out of range");
  return static_cast<std::int64_t>(v);
}

}  // namespace

TileXY tile_at_width(double lat, double lng, double n) {
  if (!std::isfinite(n)) throw std::overflow_error("tile count out of range");
  const double x = (lng + 180) / 360 * n;
  // tan and cos have no value at an infinite angle; at -90 degrees the sum is
  // 0 and beyond +-90 it turns negative, where the logarithm is undefined.
  if (!std::isfinite(lat)) throw std::domain_error("math domain error");
  const double phi = lat * kDegToRad;
  const double arg = std::tan(phi) + 1 / std::cos(phi);
  if (!(arg > 0)) throw std::domain_error("math domain error");
  const double y = (1 - std::log(arg) / kPi) / 2 * n;
  return TileXY{truncate_to_int(x), truncate_to_int(y)};
}

TileXY tile_at(double lat, double lng, int z) {
  return tile_at_width(lat, lng, std::ldexp(1.0, z));
}

std::pair<double, double> tile_position(double x, double y, int z) {
  const double n = std::ldexp(1.0, z);
  const double lat = std::atan(std::sinh(kPi * (1 - 2 * y / n))) * kRadToDeg;
  const double lng = x / n * 360 - 180;
  return {lat, lng};
}

}  // namespace quillmer
