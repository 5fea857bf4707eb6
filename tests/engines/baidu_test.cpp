#include <gtest/gtest.h>

#include "engines/modes.h"
#include "engines/providers.h"
#include "geo/geo.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using C = ScanSink::Counter;

// The heading lists are ignored: the engine has its own.
PointRun baidu_params() { return point_params("bd-ak", {7}, {7}); }

std::string at(double lat, double lng) {
  const auto [bd_lat, bd_lng] = wgs84_to_bd09(lat, lng);
  return number_text(bd_lng) + "," + number_text(bd_lat);
}

std::string probe_url(const std::string& location) {
  return "/panorama/v2?ak=bd-ak&width=64&height=32&location=" + location + "&fov=90";
}

std::string view_url(const std::string& location, int heading) {
  return "/panorama/v2?ak=bd-ak&width=640&height=320&location=" + location +
         "&heading=" + std::to_string(heading) + "&fov=90";
}

class BaiduRun : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }

  RecordingSink run(const SearchBounds& b, const PointRun& p = baidu_params()) {
    RecordingSink sink;
    run_scan(sink, reference(), "baidu", b, p, p, fake.env());
    return sink;
  }

  FakeProvider fake;
};

// The point 39.9, 116.4 matches at heading 90; a fine candidate 10 m north
// matches at heading 45.
TEST_F(BaiduRun, SweepsInBd09AndLinksBothMaps) {
  const std::vector<GeoPoint> cands = fine_points(39.9, 116.4, 10, 10);
  ASSERT_EQ(cands.size(), 9u);
  const GeoPoint north = cands[7];
  FakeScenario s = photo_scenario();
  s.baidu = {baidu_spot_at(39.9, 116.4, 3, {{90, "match"}}),
             baidu_spot_at(north.lat.value(), north.lng.value(), 3, {{45, "match"}})};
  fake.set_scenario(s);

  RecordingSink sink = run(box(num(39.9), num(116.4), num(39.9), num(116.4)));

  EXPECT_EQ(sink.outline(),
            (std::vector<std::string>{"phase coarse", "total_points=1", "phase fine",
                                      "total_fine_points=8", "phase done", "completed"}));
  EXPECT_EQ(sink[C::images_fetched], 4 + 8);
  EXPECT_EQ(sink[C::fine_scanned], 8);
  EXPECT_EQ(sink[C::no_coverage], 0);

  const std::string here = "116.41262802928223,39.90773378164862";
  std::vector<std::string> expected = {probe_url(here)};
  for (int h : {0, 90, 180, 270}) expected.push_back(view_url(here, h));
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (i == 4) continue;  // the centre has the coarse point's key
    const std::string loc = at(cands[i].lat.value(), cands[i].lng.value());
    expected.push_back(probe_url(loc));
    if (i == 7)
      for (int h : {0, 45, 90, 135, 180, 225, 270, 315}) expected.push_back(view_url(loc, h));
  }
  EXPECT_EQ(fake.requests(), expected);

  const auto [nbd_lat, nbd_lng] = wgs84_to_bd09(north.lat.value(), north.lng.value());
  const std::string match = score_fields("match");
  const std::string nlat = number_text(north.lat), nlng = number_text(north.lng);
  EXPECT_EQ(
      sink.result_texts(),
      (std::vector<std::string>{
          "{\"gmaps\":\"https://www.google.com/maps/@39.9,116.4,18z\",\"heading\":90,\"lat\":39.9,"
          "\"lng\":116.4,\"phase\":\"coarse\"," +
              match +
              ",\"sv_url\":\"https://map.baidu.com/@11641262.802928222,3990773.3781648623,21z,87t,"
              "-90h\"}",
          "{\"gmaps\":\"https://www.google.com/maps/@" + nlat + "," + nlng +
              ",18z\",\"heading\":45,\"lat\":" + nlat + ",\"lng\":" + nlng +
              ",\"phase\":\"fine\"," + match + ",\"sv_url\":\"https://map.baidu.com/@" +
              number_text(nbd_lng * 100000) + "," + number_text(nbd_lat * 100000) +
              ",21z,87t,-45h\"}"}));
}

TEST_F(BaiduRun, ProbeLengthDecidesCoverage) {
  const struct {
    std::size_t bytes;
    std::int64_t no_coverage, fetched;
  } cases[] = {{2000, 1, 0}, {2001, 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    FakeScenario s = photo_scenario();
    s.baidu = {baidu_spot_at(0, 0, 5, {})};
    s.covered_probe_bytes = c.bytes;
    fake.set_scenario(s);
    fake.clear_requests();
    RecordingSink sink = run(box(whole(0), whole(0), whole(0), whole(0)));
    EXPECT_EQ(sink[C::no_coverage], c.no_coverage);
    EXPECT_EQ(sink[C::images_fetched], c.fetched);
    // Outside China too the point goes out in BD-09.
    EXPECT_EQ(fake.requests().at(0), probe_url("0.02200129584349762,0.008728984041221487"));
  }
}

TEST_F(BaiduRun, PointsSharingAKeyCostNothingAfterTheFirst) {
  fake.set_scenario(photo_scenario());  // nothing covered
  PointRun p = baidu_params();
  p.coarse_spacing = whole(2);
  // Longitudes 116.4 and 116.4 + 2.3e-5 share the 4-decimal key.
  RecordingSink sink = run(box(num(39.9), num(116.4), num(39.9), num(116.40003)), p);
  EXPECT_EQ(sink[C::total_points], 2);
  EXPECT_EQ(sink[C::scanned], 2);
  EXPECT_EQ(sink[C::no_coverage], 1);
  EXPECT_EQ(fake.requests(), (std::vector<std::string>{probe_url(at(39.9, 116.4))}));
}

}  // namespace
}  // namespace quillmer::testing
