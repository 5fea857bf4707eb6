// Each engine hands over, with every match, the picture of the candidate it
// scored: the best view for a point sweep, the tile for satellite, the
// thumbnail for Mapillary. A scan keeps at most max_results pictures.
#include <gtest/gtest.h>

#include "engines/modes.h"
#include "engines/providers.h"
#include "matching/picture.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

// The picture a match found in the named served photo must carry.
std::string picture_of(const std::string& photo) {
  const std::string& bytes = photos().bytes.at(photo);
  return match_picture_jpeg(
      decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
          .value());
}

class MatchPictures : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }
  FakeProvider fake;
};

// Of the four views of a panorama, the one that scored best is kept, not the
// last one fetched.
TEST_F(MatchPictures, PointSweepKeepsTheBestView) {
  FakeScenario s = photo_scenario();
  s.panoramas = {panorama_at(39.90721, 116.39135, 6, {{0, "near"}, {90, "match"}, {180, "near"}})};
  fake.set_scenario(s);
  PointRun p = point_params("AIza-key", {0, 90, 180, 270}, {});
  p.fine_radius = Number::integer(-1);  // no fine pass
  RecordingSink sink;
  run_scan(sink, reference(), "google",
           box(num(39.9072), num(116.3913), num(39.9072), num(116.3913)), p, p, fake.env());
  ASSERT_EQ(sink.results.size(), 1u);
  EXPECT_EQ(number_text(sink.results[0].heading.value()), "90");
  EXPECT_EQ(sink.pictures[0].jpeg, picture_of("match"));
  EXPECT_FALSE(sink.pictures[0].correspondences);  // the geometry measure did not run
}

// The coarse pass goes past max_results; its pictures stop there.
TEST_F(MatchPictures, SatelliteTilesUpToMaxResults) {
  FakeScenario s = photo_scenario();
  s.tiles = {{{14, 8295, 5635}, "match"}, {{14, 8296, 5636}, "match"}};
  fake.set_scenario(s);
  TileRun p;
  p.threshold = kThreshold;
  p.rate_limit = whole(0);
  p.max_results = whole(1);
  RecordingSink sink;
  run_scan(sink, reference(), "satellite", box(num(48.85), num(2.28), num(48.87), num(2.31)), p, p,
           fake.env());
  ASSERT_EQ(sink.results.size(), 2u);
  EXPECT_EQ(sink.pictures[0].jpeg, picture_of("match"));
  EXPECT_TRUE(sink.pictures[1].jpeg.empty());
}

TEST_F(MatchPictures, MapillaryThumbnail) {
  FakeScenario s = photo_scenario();
  s.mapillary.push_back(
      {1.005,
       2.005,
       {{"id", "7"},
        {"thumb_256_url", fake.url("/photos/match")},
        {"computed_geometry", {{"type", "Point"}, {"coordinates", {2.005, 1.005}}}}}});
  fake.set_scenario(s);
  ScanParams p;
  p.api_key = "MLY|1";
  p.threshold = kThreshold;
  p.rate_limit = whole(0);
  RecordingSink sink;
  run_scan(sink, reference(), "mapillary", box(num(1.0), num(2.0), num(1.01), num(2.01)), p, {},
           fake.env());
  ASSERT_EQ(sink.results.size(), 1u);
  EXPECT_EQ(sink.pictures[0].jpeg, picture_of("match"));
}

}  // namespace
}  // namespace quillmer::testing
