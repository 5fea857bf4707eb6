// Serves every imagery provider's requests from one HTTPS port on this
// machine, with a built-in scene: matching imagery round one spot of a box
// in Paris, unrelated imagery everywhere else.
//
//   fake_provider [--port N] [--bind ADDR] [--cert PEM --key PEM] [--write-ca PATH]
//
// Without --cert/--key it makes a throw-away CA and server certificate;
// --write-ca copies that CA where a build of the service can trust it.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "geo/geo.h"
#include "tests/support/fake_provider.h"
#include "tests/support/test_tls.h"

namespace {

using quillmer::testing::FakeProvider;
using quillmer::testing::FakeScenario;
using quillmer::testing::read_file;

constexpr double kSouth = 48.85, kWest = 2.28, kNorth = 48.87, kEast = 2.31;
constexpr double kTargetLat = 48.8575, kTargetLng = 2.2960;

FakeScenario demo_scenario(const FakeProvider& server, bool small_tiles) {
  const std::string dir = std::string(QUILLMER_TEST_DATA_DIR) + "/photos/";
  FakeScenario s;
  s.photos["match"] = read_file(dir + "match_640.jpg");
  s.photos["match_small"] = read_file(dir + "match_256.jpg");
  s.photos["other"] = read_file(dir + "other_640.jpg");
  s.photos["other_small"] = read_file(dir + "other_256.jpg");
  s.default_photo = "other";

  const double lat_step = 150.0 / quillmer::kMetresPerDegree;
  const double lng_step = lat_step / std::cos(kTargetLat * 3.14159265358979323846 / 180);
  int n = 0;
  for (double lat = kSouth + lat_step / 2; lat < kNorth; lat += lat_step) {
    for (double lng = kWest + lng_step / 2; lng < kEast; lng += lng_step, ++n) {
      const bool target =
          std::abs(lat - kTargetLat) < lat_step / 2 && std::abs(lng - kTargetLng) < lng_step / 2;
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
    const quillmer::TileXY t = quillmer::tile_at(kTargetLat, kTargetLng, z);
    s.tiles[{z, t.x, t.y}] = small_tiles ? "match_small" : "match";
  }
  // --small-tiles: tiles, and anything else served by default, come at
  // 256 x 256 like a real tile service's; otherwise the larger photographs
  // make the demo's matches easier to see.
  if (small_tiles) s.default_photo = "other_small";
  return s;
}

int usage() {
  std::cerr << "usage: fake_provider [--port N] [--bind ADDR] [--cert PEM --key PEM] "
               "[--write-ca PATH] [--small-tiles]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeProvider::Options options;
  std::string write_ca;
  bool small_tiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--small-tiles") {
      small_tiles = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (arg == "--bind") {
      options.bind = value;
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--write-ca") {
      write_ca = value;
    } else {
      return usage();
    }
  }
  if (options.cert_file.empty() != options.key_file.empty()) return usage();

  try {
    FakeProvider server(options);
    server.set_scenario(demo_scenario(server, small_tiles));
    if (!write_ca.empty() && options.cert_file.empty())
      std::filesystem::copy_file(quillmer::testing::test_certificates().ca_file, write_ca,
                                 std::filesystem::copy_options::overwrite_existing);
    std::cout << "fake provider listening on " << server.host() << "\n"
              << "  build the service with -DQUILLMER_PROVIDER_HOST=" << server.host() << "\n";
    if (options.cert_file.empty())
      std::cout << "  trust store: "
                << (write_ca.empty() ? quillmer::testing::test_certificates().ca_file : write_ca)
                << "\n";
    std::cout << "  reference photo: " << QUILLMER_TEST_DATA_DIR << "/photos/reference.jpg\n"
              << "  demo box: south " << kSouth << ", west " << kWest << ", north " << kNorth
              << ", east " << kEast << "; matching imagery near " << kTargetLat << ", "
              << kTargetLng << std::endl;
    server.wait();
  } catch (const std::exception& e) {
    std::cerr << "fake_provider: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
