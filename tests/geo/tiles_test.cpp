/*
 * Checks the conversion from positions to map tile numbers and back against fixed values. tile_at
 * works from a zoom level, tile_at_width from the number of tiles across, and tile_position leads
 * back to latitude and longitude. Inputs without a usable tile must throw: a domain error for the
 * latitude, an overflow error for a result no integer can hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "geo/geo.h"

namespace quillmer {
namespace {

// The column is (lng + 180) / 360 times 2^z, truncated: 2.2945 at zoom 14 gives 8296.4, so 8296.
// At zoom 3, -200 gives -0.44 and so 0, while -250 gives -1.56 and so -1.
TEST(Tiles, TileOfAPosition) {
  struct Case {
    double lat, lng;
    int z;
    std::int64_t x, y;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {0, 0, 1, 1, 1},
      {0, 0, 14, 8192, 8192},
      {48.8584, 2.2945, 14, 8296, 5636},
      {48.8584, 2.2945, 18, 132742, 90182},
      {-33.8568, 151.2153, 14, 15073, 9831},
      // Outside the tiling nothing is clamped; truncation goes toward zero.
      {85.06, 0, 3, 4, 0},
      {89.9, 0, 3, 4, -4},
      {-85.06, 0, 3, 4, 8},
      {0, 180, 3, 8, 4},
      {0, -180.1, 3, 0, 4},
      {0, -200, 3, 0, 4},
      {0, -250, 3, -1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(number_text(c.lat) + ", " + number_text(c.lng) + " z" + std::to_string(c.z));
    TileXY t = tile_at(c.lat, c.lng, c.z);
    EXPECT_EQ(t.x, c.x);
    EXPECT_EQ(t.y, c.y);
  }
}

TEST(Tiles, FailsWhereTheLogarithmHasNoValue) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double lat : {-90.0, 95.0, -95.0, 180.0, inf, -inf}) {
    for (int z : {0, 3, 14, 18}) {
      try {
        tile_at(lat, 0, z);
        // Reached only when the call returns, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no failure at " << number_text(lat) << " z" << z;
      } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "math domain error");
      }
    }
  }
  // 90 itself is a huge but finite row north of the tiling.
  EXPECT_LT(tile_at(90, 0, 3).y, -4);
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so these must
// throw first. Zoom 1100 fails because 2^1100 is beyond the range of a double.
TEST(Tiles, NeverReturnsAnUndefinedInteger) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(tile_at(0, 1e300, 30), std::overflow_error);
  EXPECT_THROW(tile_at(0, std::nan(""), 3), std::overflow_error);
  EXPECT_THROW(tile_at(0, 0, 1100), std::overflow_error);
  EXPECT_THROW(tile_at_width(0, 0, inf), std::overflow_error);
  EXPECT_THROW(tile_at_width(0, 0, 1e300), std::overflow_error);
  // Fractional zooms go through the tile count directly.
  TileXY t = tile_at_width(0, 0, std::pow(2.0, 14.5));
  // 2^14.5 is about 23170.5 tiles, and half of that is 11585.2.
  EXPECT_EQ(t.x, 11585);
  EXPECT_EQ(t.y, 11585);
}

// Whole tile numbers give the north-west corner and an added 0.5 gives the middle: at zoom 14 a
// tile is about 0.02197 degrees wide, so 8296.5 lies 0.010986 east of 8296.
TEST(Tiles, PositionOfATile) {
  struct Case {
    double x, y;
    int z;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 0, "85.0511287798066, -180.0"},
      {0, 0, 14, "85.0511287798066, -180.0"},
      {0, 0, 18, "85.0511287798066, -180.0"},
      {0.5, 0.5, 0, "0.0, 0.0"},
      {8296, 5636, 14, "48.86471476180278, 2.28515625"},
      {8296.5, 5636.5, 14, "48.85748700264548, 2.296142578125"},
  };
  for (const auto& c : cases) {
    auto [lat, lng] = tile_position(c.x, c.y, c.z);
    EXPECT_EQ(number_text(lat) + ", " + number_text(lng), c.want)
        << number_text(c.x) << ", " << number_text(c.y) << " z" << c.z;
  }
}

}  // namespace
}  // namespace quillmer
