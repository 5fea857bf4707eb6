// Search geometry: point grids laid out in metres, WGS-84 to BD-09, and Web
// Mercator tile addressing. Pure functions: no I/O, no shared state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/number.h"

namespace quillmer {

// The search box of a scan or estimate request, in WGS-84 degrees, handed on
// as received (south need not lie below north).
struct SearchBounds {
  Number south, west, north, east;
};

// latitude first. A grid's first row keeps `south` and each row's first
// point keeps `west` in the form the request gave them; every other
// coordinate is a double.
struct GeoPoint {
  Number lat, lng;
};

inline constexpr double kMetresPerDegree = 111320.0;

// The most points or tiles one pass of a scan may lay out. A scan request
// whose first pass would be larger is refused; a fine pass that would be
// larger ends its scan.
inline constexpr std::int64_t kMaxPassItems = 1'000'000;

// (south + north) / 2, the reference latitude of a grid's longitude step;
// exact for whole-number bounds. Grids are defined only when it lies strictly
// between -90 and 90.
double mid_latitude(const SearchBounds& b);

// Rows from south to north, west to east within a row, each coordinate the
// previous plus the step; the bound test (<=) is made on the accumulated
// value. Needs spacing > 0, finite bounds and a mid-latitude inside (-90, 90):
// callers refuse anything else first, otherwise the walk may not end.
std::vector<GeoPoint> grid_points(const SearchBounds& b, double spacing_m);

// The number of points grid_points would give, without building them
// (rows × columns), with the same accumulation and bound tests. Follows each
// axis once, skipping ahead where sums are exact, so a walk of millions of
// steps costs microseconds. Returns -1 instead when either walk would take
// more than max_steps steps or would never end (a step that no longer moves
// the coordinate, or moves it away from its bound).
std::int64_t count_grid_points(const SearchBounds& b, double spacing_m,
                               std::int64_t max_steps = 10'000'000);

// A square grid of half-width radius_m around (clat, clng), starting at its
// south-west corner. All coordinates are doubles.
std::vector<GeoPoint> fine_points(double clat, double clng, double radius_m, double spacing_m);
// Its size without building it, as count_grid_points; -1 beyond max_steps
// along one axis.
std::int64_t count_fine_points(double clat, double clng, double radius_m, double spacing_m,
                               std::int64_t max_steps = 10'000'000);

// BD-09 (latitude, longitude) of a WGS-84 point, latitude first. Applied to
// any point, inside China or not; finite for latitudes within -90..90 and
// longitudes within -180..180.
std::pair<double, double> wgs84_to_bd09(double lat, double lng);
// Its first stage alone: the GCJ-02 (latitude, longitude) of a WGS-84 point.
std::pair<double, double> wgs84_to_gcj02(double lat, double lng);
// The offset series, x = longitude - 105 and y = latitude - 35.
double _tlat(double x, double y);
double _tlng(double x, double y);

struct TileXY {
  std::int64_t x, y;
};

// The tile that holds (lat, lng) at zoom z, truncating toward zero. Throws
// std::domain_error("math domain error") where the Mercator logarithm is
// undefined (latitude -90 and beyond ±90), and std::overflow_error when the
// result does not fit an integer; never returns an undefined value.
TileXY tile_at(double lat, double lng, int z);
// The same for a world n tiles wide (n = 2^z, given directly so that a zoom
// that is not a whole number, or beyond int, can be used). Throws
// std::overflow_error for a non-finite n.
TileXY tile_at_width(double lat, double lng, double n);
// (lat, lng) of a tile position, whole or fractional; the north-west corner
// for whole x and y.
std::pair<double, double> tile_position(double x, double y, int z);

}  // namespace quillmer
