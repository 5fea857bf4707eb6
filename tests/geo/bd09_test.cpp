#include <gtest/gtest.h>

#include <string>

#include "geo/geo.h"

namespace quillmer {
namespace {

// Doubles are compared through their shortest text, which is equal exactly
// when the doubles are, and shows every digit when they differ.
std::string pair_text(std::pair<double, double> p) {
  return number_text(p.first) + ", " + number_text(p.second);
}

// BD-09 is GCJ-02 moved by a fixed (0.006, 0.0065) and a wobble of radius
// and angle that depends on the position: small, but never nothing.
TEST(Bd09, MovesGcj02ByTheFixedOffsetAndASmallWobble) {
  const std::pair<double, double> points[] = {
      {39.9, 116.4}, {31.2304, 121.4737}, {22.3, 114.2}, {45.75, 126.65}, {0, 0}};
  for (const auto& [lat, lng] : points) {
    SCOPED_TRACE(pair_text({lat, lng}));
    const auto [glat, glng] = wgs84_to_gcj02(lat, lng);
    const auto [blat, blng] = wgs84_to_bd09(lat, lng);
    EXPECT_NEAR(blat - glat, 0.006, 5e-4);
    EXPECT_NEAR(blng - glng, 0.0065, 5e-4);
    EXPECT_NE(blat - glat, 0.006);
  }
}

TEST(Bd09, WorkedConversionsToTheLastDigit) {
  struct Case {
    double lat, lng;
    const char *tlat, *tlng, *gcj, *bd;
  };
  const Case cases[] = {
      {35, 105, "-100.0", "300.0", "34.99909863223526, 105.00328624145706",
       "35.00540366845696, 105.00966682831948"},
      {39.9, 116.4, "155.84042151351434", "533.881245844763",
       "39.901403529849404, 116.40624278491117", "39.90773378164862, 116.41262802928223"},
      {31.2304, 121.4737, "-215.34907275045651", "430.9366016919487",
       "31.22845773757727, 121.47822305927693", "31.234310593689997, 121.484781468503"},
      {0, 0, "301.7027027765074", "1725.3140169579403",
       "0.002728458322254793, 0.015498497079753525", "0.008728984041221487, 0.02200129584349762"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(number_text(c.lat) + ", " + number_text(c.lng));
    EXPECT_EQ(number_text(_tlat(c.lng - 105, c.lat - 35)), c.tlat);
    EXPECT_EQ(number_text(_tlng(c.lng - 105, c.lat - 35)), c.tlng);
    EXPECT_EQ(pair_text(wgs84_to_gcj02(c.lat, c.lng)), c.gcj);
    EXPECT_EQ(pair_text(wgs84_to_bd09(c.lat, c.lng)), c.bd);
  }
}

TEST(Bd09, FiniteOverTheWholeGlobe) {
  for (double lat = -90; lat <= 90; lat += 7.5) {
    for (double lng = -180; lng <= 180; lng += 7.5) {
      auto [blat, blng] = wgs84_to_bd09(lat, lng);
      ASSERT_TRUE(std::isfinite(blat) && std::isfinite(blng))
          << number_text(lat) << ", " << number_text(lng);
    }
  }
}

}  // namespace
}  // namespace quillmer
