// A stand-in for every imagery provider the scan engines talk to: one HTTPS
// server on loopback answering the Mapillary image search, the Street View
// metadata and views, the Baidu panorama probes and views, and the three
// tile services, all driven by a scenario.
//
//   FakeProvider fake;                       // test certificates, free port
//   FakeScenario s;
//   s.photos["match"] = bmp_image(reference);
//   s.panoramas.push_back({39.9072, 116.3913, 40.0});
//   s.panoramas.back().views[90] = "match";
//   fake.set_scenario(s);
//   run_scan(sink, prepared_reference, "google", box, params, sweep, fake.env());
//   fake.requests();                         // every path+query, in order
//
// Paths served (queries as the engines send them):
//   /images?access_token&fields&bbox=w,s,e,n&limit   Mapillary search
//   /maps/api/streetview/metadata?location=lat,lng&key
//   /maps/api/streetview?size&location=lat,lng&heading&fov&pitch&key
//   /panorama/v2?ak&width&height&location=lng,lat[&heading]&fov  (BD-09)
//   /ArcGIS/rest/services/World_Imagery/MapServer/tile/z/y/x
//   /wmts/1.0.0/s2cloudless-2021_3857/default/GoogleMapsCompatible/z/y/x.jpg
//   /kh/v=984&x=..&y=..&z=..
//   /photos/<name>                                    a scenario photo
//   /<image id>?access_token&fields                   a Mapillary image's record
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_sink.h"
#include "platform/image.h"
#include "platform/mutex.h"
#include "tests/support/stand_in_server.h"

namespace quillmer::testing {

// A 24-bit BMP file of the image: lossless, so a served image decodes to
// exactly the pixels it was made from.
std::string bmp_image(const RgbImage& img);

// A made-up photograph: smooth colour fields, edges and shapes laid out by
// `seed`. Different seeds give images that score low against each other;
// the same seed gives the same pixels.
RgbImage synthetic_photo(unsigned seed, int width = 160, int height = 120);

// Paths of the photographs in tests/data/photos (*.jpg), sorted; empty when
// there are none.
std::vector<std::string> fixture_photos();

// The grey picture a provider sends in place of imagery it does not have,
// with a line of darker lettering across it (a JPEG of a few kilobytes).
const std::string& placeholder_picture();

// The whole content of a file; throws std::runtime_error when unreadable.
std::string read_file(const std::string& path);

struct FakeScenario {
  // Encoded images by name. Every image a scenario serves is named here.
  std::map<std::string, std::string> photos;
  // Served for a view or tile the scenario does not name; empty: 404.
  std::string default_photo;
  // When set, requests carrying another key or token are refused as each
  // provider refuses them: Mapillary with 500 and Graph error code 190,
  // the Street View metadata with status "REQUEST_DENIED" and its views
  // with 403, Baidu with a JSON status 200 in place of an image.
  std::string api_key;

  // Mapillary: the search answers the records whose position lies inside
  // the bbox (edges included), at most `limit` (and at most 2000) of them,
  // those nearest an edge of the bbox first (ties in this order), with no
  // further page.
  struct MapillaryImage {
    double lat, lng;
    nlohmann::json record;  // sent as is
  };
  std::vector<MapillaryImage> mapillary;

  // Street View: a lookup within reach_m of a panorama (the nearest one)
  // answers status "OK" with its location.
  struct Panorama {
    double lat = 0, lng = 0;
    double reach_m = 0;
    // The reply's "location" member; null sends {"lat": lat, "lng": lng}.
    nlohmann::json location;
    bool omit_location = false;
    std::map<double, std::string> views;  // heading -> photo name
    std::string other_views;              // any other heading; empty: default_photo
  };
  std::vector<Panorama> panoramas;

  // Baidu: a probe within reach_m (in BD-09 degrees scaled to metres) of a
  // spot is covered. Spots are placed in WGS-84.
  struct BaiduSpot {
    double lat = 0, lng = 0;
    double reach_m = 0;
    std::map<double, std::string> views;
    std::string other_views;
  };
  std::vector<BaiduSpot> baidu;
  std::size_t covered_probe_bytes = 4096;
  std::size_t uncovered_probe_bytes = 600;

  // Tiles of any of the three services by (z, x, y). An Esri tile or a
  // Street View view with no photo answers a grey "no imagery" picture, or
  // 404 when asked with blankTile=false or return_error_code=true.
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::string> tiles;

  // Consulted first for every request; when it returns true its answer
  // stands. Runs on the server's threads.
  std::function<bool(const Request&, Response&)> intercept;
};

class FakeProvider {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    int port = 0;                     // 0: any free port
    std::string cert_file, key_file;  // empty: the test certificates
  };

  FakeProvider();
  explicit FakeProvider(Options options);
  ~FakeProvider();  // stops serving; handlers blocked in hold() are released

  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  void set_scenario(FakeScenario scenario);

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:<port>"
  std::string url(const std::string& path_and_query) const;

  // An engine environment whose API hosts are this server, trusting the
  // test CA and allowed to reach this server (and no other loopback peer),
  // with the compiled link hosts and time-outs scaled by `scale`, and
  // every wait a provider asks for a hundredth as long.
  EngineEnv env(double timeout_scale = 1.0) const;

  // Every request received so far, as path and query exactly as sent.
  std::vector<std::string> requests() const;
  // What the scenario answers to `req`, its intercept left out.
  void answer(const Request& req, Response& res) const;

  // TLS connections accepted so far.
  long connections() const;
  void clear_requests();

  // For intercepts: blocks for d or until the server stops.
  bool hold(std::chrono::milliseconds d);

  // Blocks the calling thread until stop() (for the demo, whose main
  // thread has nothing else to do).
  void wait();
  // Stops serving, as the destructor does.
  void stop();

 private:
  void handle(const Request& req, Response& res);
  static void route(const FakeScenario& sc, const Request& req, Response& res);

  int port_ = 0;
  std::string ca_file_;

  mutable Mutex mu_;
  std::shared_ptr<const FakeScenario> scenario_ GUARDED_BY(mu_);
  std::vector<std::string> log_ GUARDED_BY(mu_);

  // Last: its handlers use everything above.
  std::unique_ptr<StandInServer> server_;
};

}  // namespace quillmer::testing
