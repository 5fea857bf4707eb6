// The service's side of a scan with many matches, run by hand through
// bench/big-scan: a scan record kept in a real store, served by the real
// status and match routes, that commits COUNT matches as fast as the store
// takes them, each with a picture made from a 640 px photograph (as a
// satellite match's) and the correspondences of the geometry measure. The
// process's resident memory is printed as the matches grow; the driver then
// times polls over HTTP, opens the page on the scan, and reads the store's
// size. Each match is also a scored candidate (a tile at zoom 18), so the
// list the map draws under the matches holds COUNT candidates as well.
//
//   big_scan DATA_DIR COUNT PHOTO
//
// Prints "port P" and "scan ID" once serving, "matches N rss R peak H" every
// tenth of COUNT, and "done" at the end; then waits for a line on standard
// input, ends the scan and closes the store.
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "matching/picture.h"
#include "platform/codec.h"
#include "platform/http_server.h"
#include "scans/registry.h"
#include "scans/scan_record.h"
#include "server/service.h"
#include "store/scan_store.h"

namespace {

using namespace quillmer;

// VmRSS or VmHWM of this process, in MiB.
double memory_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024;
  return 0;
}

MatchResult match(std::int64_t i) {
  MatchResult m;
  const double lat = 48.85 + static_cast<double>(i % 1000) * 2e-5;
  const double lng = 2.28 + static_cast<double>(i / 1000) * 3e-4;
  m.lat = Number::real(lat);
  m.lng = Number::real(lng);
  m.score = Number::real(round_decimals(60 + static_cast<double>(i % 400) / 10, 1));
  m.scores = {{"phash", Number::real(84.4)},
              {"ssim", Number::real(66.2)},
              {"histogram", Number::real(79.0)},
              {"template", Number::real(55.1)},
              {"geometry", Number::real(41.7)}};
  m.phase = i % 10 == 0 ? "coarse" : "fine";
  m.gmaps = "https://www.google.com/maps/@" + number_text(lat) + "," + number_text(lng) +
            ",300m/data=!3m1!1e3";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: big_scan DATA_DIR COUNT PHOTO\n";
    return 2;
  }
  // As the service does (main.cpp).
  mallopt(M_ARENA_MAX, 2);
  const std::filesystem::path data = argv[1];
  const std::int64_t count = std::stoll(argv[2]);
  auto photo = decode_image_file(argv[3]);
  if (!photo) {
    std::cerr << "big_scan: cannot read " << argv[3] << "\n";
    return 1;
  }
  MatchPicture picture{match_picture_jpeg(*photo), std::vector<Correspondence>{}};
  for (int k = 0; k < 25; ++k)
    picture.correspondences->push_back(
        {k / 25.0f, 1 - k / 25.0f, std::fmod(k * 0.37f, 1.0f), std::fmod(k * 0.61f, 1.0f)});

  std::filesystem::create_directories(data / "results");
  std::shared_ptr<store::ScanStore> store =
      store::ScanStore::open(data / "results" / "scans.db").store;
  Registry scans;
  ServiceConfig config;
  config.base_dir = QUILLMER_SOURCE_ROOT;
  config.data_dir = data;
  config.store = store;
  http::App app;
  add_page_routes(app, config);
  add_scan_routes(app, config, scans);
  add_match_routes(app, config, scans);
  add_export_routes(app, scans, store);
  if (!app.bind("127.0.0.1", 0)) return 1;
  std::thread server([&app] { app.run(); });

  auto record = scans.new_scan(
      "satellite",
      ScanOrigin{utc_now(), R"({"south":48.85,"west":2.28,"north":48.87,"east":2.31})",
                 "reference.jpg", R"({"mode":"satellite","threshold":0,"w_geometry":50})", true});
  record->keep_in(store);
  record->set_phase("fine");
  std::cout << "port " << app.port() << "\nscan " << record->id() << "\npicture "
            << picture.jpeg.size() << std::endl;
  const std::int64_t step = std::max<std::int64_t>(1, count / 10);
  for (std::int64_t i = 0; i < count; ++i) {
    record->bump(ScanSink::Counter::fine_scanned);
    record->bump(ScanSink::Counter::images_fetched);
    record->bump(ScanSink::Counter::images_compared);
    SeenCandidate seen;
    seen.tile = SeenCandidate::Tile{18, 132700 + i / 1000, 90150 + i % 1000};
    seen.score = static_cast<double>(i % 1000) / 1000;
    record->see(seen);
    record->append_result(match(i), picture);
    if ((i + 1) % step == 0)
      std::cout << "matches " << i + 1 << " rss " << memory_mib("VmRSS:") << " peak "
                << memory_mib("VmHWM:") << std::endl;
  }
  std::cout << "done" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  record->finish();
  record->ended();
  app.stop();
  server.join();
  return 0;
}
