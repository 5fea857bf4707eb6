#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "geo/geo.h"

namespace quillmer {
namespace {

Number I(std::int64_t v) { return Number::integer(v); }
Number D(double v) { return Number::real(v); }

SearchBounds box(double s, double w, double n, double e) { return {D(s), D(w), D(n), D(e)}; }

struct Shape {
  std::size_t rows, cols;
};

// Rows and columns of a grid; also checks that every row holds the same
// longitudes in the same order, as a grid must.
Shape shape_of(const std::vector<GeoPoint>& pts) {
  std::vector<double> lats;
  for (const auto& p : pts)
    if (lats.empty() || lats.back() != p.lat.value()) lats.push_back(p.lat.value());
  if (lats.empty()) return {0, 0};
  std::size_t cols = pts.size() / lats.size();
  EXPECT_EQ(cols * lats.size(), pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i)
    EXPECT_EQ(pts[i].lng.value(), pts[i % cols].lng.value()) << "point " << i;
  return {lats.size(), cols};
}

std::string text(const GeoPoint& p) { return number_text(p.lat) + "," + number_text(p.lng); }

struct FineCase {
  double clat, clng, radius, spacing;
  std::size_t rows, cols;
};

TEST(FinePoints, WorkedCountsAndShapes) {
  const FineCase cases[] = {
      {0, 0, 100, 30, 7, 7},        {40, 116, 100, 30, 7, 7}, {0, 0, 100, 25, 9, 9},
      {39.9, 116.4, 100, 25, 9, 8},  // the ninth longitude accumulates past the bound
      {0, 0, 100, 100, 3, 3},       {0, 0, 50, 30, 4, 4},     {0, 0, 100, 20, 11, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(number_text(c.clat) + "," + number_text(c.clng) + " r" + number_text(c.radius) +
                 " s" + number_text(c.spacing));
    auto pts = fine_points(c.clat, c.clng, c.radius, c.spacing);
    Shape s = shape_of(pts);
    EXPECT_EQ(s.rows, c.rows);
    EXPECT_EQ(s.cols, c.cols);
    EXPECT_EQ(count_fine_points(c.clat, c.clng, c.radius, c.spacing),
              static_cast<std::int64_t>(pts.size()));
    for (const auto& p : pts) {
      EXPECT_FALSE(p.lat.is_integer());
      EXPECT_FALSE(p.lng.is_integer());
    }
  }
}

TEST(FinePoints, StartsAtTheSouthWestCornerAndReachesTheCentreOnlyOnAWholeMultiple) {
  auto pts = fine_points(0, 0, 100, 100);
  ASSERT_EQ(pts.size(), 9u);
  EXPECT_EQ(text(pts[4]), "0.0,0.0");

  // Radius below the spacing: the corner, not the centre.
  pts = fine_points(0, 0, 30, 100);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(text(pts[0]), "-0.00026949335249730504,-0.00026949335249730504");

  pts = fine_points(39.9, 116.4, 0, 30);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(text(pts[0]), "39.9,116.4");

  EXPECT_TRUE(fine_points(0, 0, -1, 30).empty());
  EXPECT_EQ(count_fine_points(0, 0, -1, 30), 0);
}

struct GridCase {
  SearchBounds b;
  double spacing;
  std::size_t rows, cols;
};

TEST(GridPoints, WorkedCountsAndEdgeBoxes) {
  const GridCase cases[] = {
      {box(0, 0, 0.3, 0.3), 11132, 3, 3},  // 0.1 + 0.1 + 0.1 overshoots 0.3
      {box(39.9, 116.38, 39.91, 116.40), 200, 6, 9},
      {{I(40), I(116), I(41), I(117)}, 200, 557, 424},
      {box(40.01, 116, 40, 116.01), 200, 0, 0},    // south above north
      {box(40, 116.01, 40.01, 116), 200, 0, 0},    // west beyond east: empty rows
      {box(40, 116, 40.001, 116.001), 200, 1, 1},  // smaller than one step
      {box(40, 116, 40, 116), 200, 1, 1},          // a single point
      {box(40, 116, 40.001, 116.05), 200, 1, 22},  // one row
      {box(-0.5, 179.5, 0.5, 180), 5000, 23, 12},  // straddling the equator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(number_text(c.b.south) + "," + number_text(c.b.west) + "," +
                 number_text(c.b.north) + "," + number_text(c.b.east));
    auto pts = grid_points(c.b, c.spacing);
    Shape s = shape_of(pts);
    if (c.rows > 0 && c.cols == 0) {
      EXPECT_TRUE(pts.empty());
    } else {
      EXPECT_EQ(s.rows, c.rows);
      EXPECT_EQ(s.cols, c.cols);
    }
    EXPECT_EQ(count_grid_points(c.b, c.spacing), static_cast<std::int64_t>(pts.size()));
  }
}

TEST(GridPoints, AccumulatesFromTheBoundsAsGiven) {
  // Whole-number bounds stay whole in the first row and the first column;
  // the third step overshoots 0.3 by one unit in the last place.
  auto pts = grid_points({I(0), I(0), D(0.3), D(0.3)}, 11132);
  std::vector<std::string> got;
  for (const auto& p : pts) got.push_back(text(p));
  const std::string c1 = "0.10000034269557592", c2 = "0.20000068539115184";
  const std::vector<std::string> want = {"0,0",   "0," + c1,   "0," + c2,
                                         "0.1,0", "0.1," + c1, "0.1," + c2,
                                         "0.2,0", "0.2," + c1, "0.2," + c2};
  EXPECT_EQ(got, want);
  pts = grid_points({D(0.0), D(0.0), D(0.30000000000000004), D(0.0)}, 11132);
  EXPECT_EQ(pts.size(), 4u);
  EXPECT_EQ(text(pts[0]), "0.0,0.0");

  pts = grid_points({I(40), I(116), I(40), I(116)}, 200);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(text(pts[0]), "40,116");

  // The steps: from a zero start the second coordinate is the step itself.
  pts = grid_points({D(39.9), I(0), D(39.91), D(0.003)}, 200);
  ASSERT_GE(pts.size(), 2u);
  EXPECT_EQ(number_text(pts[1].lng), "0.0023420686597189033");
  pts = grid_points({I(0), I(0), D(0.002), I(0)}, 200);
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(number_text(pts[1].lat), "0.0017966223499820337");
}

TEST(GridPoints, MidLatitudeIsExactForWholeNumbers) {
  EXPECT_EQ(mid_latitude({I(40), I(0), I(41), I(0)}), 40.5);
  EXPECT_EQ(mid_latitude({D(39.9), I(0), D(39.91), I(0)}), (39.9 + 39.91) / 2);
  // The sum of two large integers is taken exactly before it is rounded.
  EXPECT_EQ(mid_latitude({I(INT64_MAX), I(0), I(INT64_MAX), I(0)}), 9223372036854775807.0);
}

TEST(GridCounts, MatchTheListsOverManyBoxes) {
  const double spacings[] = {30, 200, 777.7, 11132};
  for (double s0 = -60; s0 <= 60; s0 += 37.3) {
    for (double h : {0.0, 0.003, 0.0571, 0.1}) {
      for (double w : {0.0, 0.004, 0.0333, 0.2}) {
        for (double sp : spacings) {
          SearchBounds b = box(s0, 100.0 + h, s0 + h, 100.0 + h + w);
          auto n = grid_points(b, sp).size();
          ASSERT_EQ(count_grid_points(b, sp), static_cast<std::int64_t>(n))
              << number_text(s0) << " " << number_text(h) << " " << number_text(w) << " "
              << number_text(sp);
        }
      }
    }
  }
  for (double r : {0.0, 10.0, 99.9, 100.0, 250.0})
    for (double sp : {1.0, 25.0, 30.0, 33.3, 100.0})
      for (double clat : {0.0, 39.9, -70.0})
        ASSERT_EQ(count_fine_points(clat, 116.4, r, sp),
                  static_cast<std::int64_t>(fine_points(clat, 116.4, r, sp).size()));
}

// The walk written out one step at a time, for comparison with counts that
// may take shortcuts.
std::int64_t walk_length(double start, double bound, double step, std::int64_t cap) {
  if (!(start <= bound)) return 0;
  std::int64_t n = 1;
  double prev = start, v = start + step;
  while (v <= bound) {
    if (v == prev || n >= cap) return -1;
    ++n;
    prev = v;
    v += step;
  }
  return n;
}

TEST(GridCounts, LongWalksMatchTheStepByStepWalk) {
  // A one-column box counts its rows; at the equator a one-row box counts
  // its columns with the same step.
  auto check = [](double lo, double hi, double spacing, std::int64_t cap) {
    const double step = spacing / kMetresPerDegree;
    const std::int64_t want = walk_length(lo, hi, step, cap);
    if (std::fabs(lo + hi) < 170) {  // columns need a mid-latitude short of the poles
      ASSERT_EQ(count_grid_points(box(lo, 0, hi, 0), spacing, cap), want)
          << number_text(lo) << " " << number_text(hi) << " " << number_text(spacing);
    }
    ASSERT_EQ(count_grid_points(box(0, lo, 0, hi), spacing, cap), want)
        << number_text(lo) << " " << number_text(hi) << " " << number_text(spacing);
  };
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;  // [0, 1)
  };
  for (int i = 0; i < 300; ++i) {
    const double spacing = std::pow(10.0, next() * 6 - 2);  // 0.01 m .. 10 km
    const double step = spacing / kMetresPerDegree;
    const double lo = (next() - 0.5) * std::pow(10.0, next() * 8 - 3);
    const double hi = lo + step * next() * 200000;
    check(lo, hi, spacing, 10'000'000);
    check(lo, hi, spacing, 1000);  // the cap, hit part way along a run
  }
  // Crossing zero, where the unit of the last place shrinks and grows again.
  check(-1000.0, 1000.0, 200, 10'000'000);
  check(-0.1, 0.1, 0.001, 10'000'000);
  // Walks across a power of two with steps of a few units in the last place,
  // where each rounding near the edge decides every later value.
  for (int i = 0; i < 2000; ++i) {
    const int exponent = static_cast<int>(next() * 30) - 8;
    const double edge = std::ldexp(1.0, exponent);
    const double step = std::ldexp(0.3 + next() * 40, exponent - 53);
    const double spacing = step * kMetresPerDegree;
    const double lo = (next() < 0.5 ? edge : -edge) - step * std::floor(next() * 3000);
    check(lo, lo + step * next() * 6000, spacing, 10'000'000);
  }
  // Near zero, where doubles below 2^-1021 are all multiples of 2^-1074.
  for (int i = 0; i < 200; ++i) {
    const double step = std::ldexp(1 + next() * 1000, -1074 + static_cast<int>(next() * 60));
    const double lo = -step * std::floor(next() * 100000);
    check(lo, lo + step * next() * 200000, step * kMetresPerDegree, 10'000'000);
  }
  // Steps of 2.5 units of the last place, entered at an odd multiple: ties
  // round to even, so the first sum gains 3 units and every later one 2.
  // Below 2^43 the same step is exactly 5 units.
  for (int b = 199990; b <= 200010; ++b)
    check(0x1p43 - 4998 * 0x1p-10, 0x1p43 + b * 0x1p-9, 543.5546875, 10'000'000);
  check(0x1p43, 0x1p43 + 300, 111320.0 / 1024, 10'000'000);  // stuck at once
}

TEST(GridCounts, GiveUpOnWalksThatAreTooLongOrNeverEnd) {
  // Over the cap along one axis.
  EXPECT_EQ(count_grid_points(box(0, 0, 1, 0), 200, 500), -1);
  EXPECT_EQ(count_grid_points(box(0, 0, 1, 0), 200, 557), 557);
  EXPECT_EQ(count_grid_points(box(0, 0, 0, 1), 200, 100), -1);
  EXPECT_EQ(count_fine_points(0, 0, 1000, 1, 1000), -1);
  // Steps that no longer move the coordinate, or move it the wrong way.
  EXPECT_EQ(count_grid_points(box(0, 0, 1, 1), 0), -1);
  EXPECT_EQ(count_grid_points(box(1e10, 0, 1e10 + 1, 1), 0.001), -1);
  EXPECT_EQ(count_grid_points(box(0, 0, 1, 1), -200, 1000), -1);
  EXPECT_EQ(count_fine_points(0, 0, 100, 0), -1);
  // A walk that never starts is not a failure.
  EXPECT_EQ(count_grid_points(box(1, 0, 0, 1), 0), 0);
}

}  // namespace
}  // namespace quillmer
