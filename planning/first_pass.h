// The size of a scan's first pass: the count the estimate answers and the
// scan request reader holds to kMaxPassItems (geo/geo.h).
#pragma once

#include <cstdint>

#include "geo/geo.h"

namespace quillmer {

// The refusal's message for a pass, or a count, too large to take on.
inline constexpr char kAreaTooLarge[] = "Area too large";

// The tiles that cover b in a world tiles_per_side tiles wide (2^zoom):
// (|x2 - x1| + 1) × (|y2 - y1| + 1) from the tiles of the north-west and
// south-east corners. Throws std::domain_error where a corner has no tile
// (latitude -90 and beyond ±90), and Refusal{400, kAreaTooLarge} when a
// corner or the count does not fit 64 bits.
std::int64_t coarse_tile_count(const SearchBounds& b, double tiles_per_side);

// True when the coarse grid over b at spacing_m (above 0; the box's
// mid-latitude inside (-90, 90)) would hold more than kMaxPassItems points.
// An inverted box holds none.
bool point_pass_too_large(const SearchBounds& b, double spacing_m);

// True when more than kMaxPassItems tiles cover b at zoom (0 to 24). A box
// whose corners have no tile is let through: the scan reports it.
bool tile_pass_too_large(const SearchBounds& b, int zoom);

}  // namespace quillmer
