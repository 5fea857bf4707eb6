#include "tests/support/demo_scenario.h"

#include <cmath>
#include <string>

#include "geo/geo.h"

namespace quillmer::testing {

FakeScenario demo_scenario(const FakeProvider& server, bool small_tiles) {
  const std::string dir = std::string(QUILLMER_TEST_DATA_DIR) + "/photos/";
  FakeScenario s;
  s.photos["match"] = read_file(dir + "match_640.jpg");
  s.photos["match_small"] = read_file(dir + "match_256.jpg");
  s.photos["other"] = read_file(dir + "other_640.jpg");
  s.photos["other_small"] = read_file(dir + "other_256.jpg");
  s.default_photo = "other";

  const double lat_step = 150.0 / quillmer::kMetresPerDegree;
  const double lng_step = lat_step / std::cos(kDemoTargetLat * 3.14159265358979323846 / 180);
  int n = 0;
  for (double lat = kDemoSouth + lat_step / 2; lat < kDemoNorth; lat += lat_step) {
    for (double lng = kDemoWest + lng_step / 2; lng < kDemoEast; lng += lng_step, ++n) {
      const bool target = std::abs(lat - kDemoTargetLat) < lat_step / 2 &&
                          std::abs(lng - kDemoTargetLng) < lng_step / 2;
      const std::string id = "demo" + std::to_string(n);
      const std::string thumb = target ? "match_small" : (n % 2 ? "other_small" : "other");
      s.mapillary.push_back(
          {lat,
           lng,
           {{"id", id},
            {"thumb_1024_url", server.url("/photos/" + thumb)},
            {"computed_geometry", {{"type", "Point"}, {"coordinates", {lng, lat}}}},
            {"compass_angle", (n * 37) % 360},
            {"captured_at", 1700000000000LL}}});
      FakeScenario::Panorama p;
      p.lat = lat;
      p.lng = lng;
      p.reach_m = 110;
      if (target) p.views[90] = "match";
      s.panoramas.push_back(p);
      FakeScenario::BaiduSpot b;
      b.lat = lat;
      b.lng = lng;
      b.reach_m = 110;
      if (target) b.views[90] = "match";
      s.baidu.push_back(b);
    }
  }
  for (int z = 12; z <= 19; ++z) {
    const quillmer::TileXY t = quillmer::tile_at(kDemoTargetLat, kDemoTargetLng, z);
    s.tiles[{z, t.x, t.y}] = small_tiles ? "match_small" : "match";
  }
  if (small_tiles) s.default_photo = "other_small";
  return s;
}

}  // namespace quillmer::testing
