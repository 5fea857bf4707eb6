#include "planning/first_pass.h"

#include <cmath>
#include <stdexcept>

#include "platform/refusal.h"

namespace quillmer {

std::int64_t coarse_tile_count(const SearchBounds& b, double tiles_per_side) {
  // Both corners are converted before a position too large for an integer
  // is refused, so that a latitude without a tile always fails.
  bool too_large = false;
  auto corner = [&](Number lat, Number lng) {
    try {
      return tile_at_width(lat.value(), lng.value(), tiles_per_side);
    } catch (const std::overflow_error&) {
      too_large = true;
      return TileXY{0, 0};
    }
  };
  const TileXY nw = corner(b.north, b.west);
  const TileXY se = corner(b.south, b.east);
  if (too_large) throw Refusal{400, kAreaTooLarge};

  auto span = [](std::int64_t a, std::int64_t c) {
    __int128 d = static_cast<__int128>(c) - a;
    d = (d < 0 ? -d : d) + 1;
    if (d > INT64_MAX) throw Refusal{400, kAreaTooLarge};
    return static_cast<std::int64_t>(d);
  };
  std::int64_t count;
  if (__builtin_mul_overflow(span(nw.x, se.x), span(nw.y, se.y), &count))
    throw Refusal{400, kAreaTooLarge};
  return count;
}

bool point_pass_too_large(const SearchBounds& b, double spacing_m) {
  // An inverted box lays out no point at all, whatever its other extent.
  if (b.south.value() > b.north.value() || b.west.value() > b.east.value()) return false;
  const std::int64_t n = count_grid_points(b, spacing_m, kMaxPassItems);
  return n < 0 || n > kMaxPassItems;
}

bool tile_pass_too_large(const SearchBounds& b, int zoom) {
  try {
    return coarse_tile_count(b, std::ldexp(1.0, zoom)) > kMaxPassItems;
  } catch (const Refusal&) {
    return true;
  } catch (const std::domain_error&) {
    return false;  // the scan fails on the same corners and says why
  }
}

}  // namespace quillmer
