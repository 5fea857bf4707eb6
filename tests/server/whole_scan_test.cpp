// Whole scans through the service's HTTP interface: upload a photo, start a
// scan of each mode against the fake provider, poll its status to the end and
// export the matches. Each scan is also run by calling its engine directly
// with the same request; the HTTP path must send the same provider requests
// and end with the same record, so everything between the browser and the
// engine (request reading, the worker, the record, status and export) is
// checked against the engines' own tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engines/modes.h"
#include "engines/providers.h"
#include "geo/geo.h"
#include "platform/codec.h"
#include "scans/pass_runner.h"
#include "scans/registry.h"
#include "scans/scan_request.h"
#include "server/service.h"
#include "store/scan_store.h"
#include "tests/engines/engine_test_support.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using C = ScanSink::Counter;

class WholeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    expect_photo_scores();
    config_.base_dir = make_temp_dir();
    fs::create_directories(config_.upload_dir());
    config_.env = fake_.env();
    // Kept as the service keeps them: the pictures are read from the store.
    fs::create_directories(config_.base_dir / "results");
    config_.store = store::ScanStore::open(config_.base_dir / "results" / "scans.db").store;
    add_upload_routes(served_.app(), config_);
    add_scan_routes(served_.app(), config_, scans_);
    add_export_routes(served_.app(), scans_);
    add_match_routes(served_.app(), config_, scans_);
    ASSERT_TRUE(served_.serve());
    filename_ = upload(photos().bytes.at("match"));
    ASSERT_FALSE(filename_.empty());
  }

  HttpClient client() { return served_.client(); }

  std::string upload(const std::string& jpeg) { return served_.upload_photo(jpeg); }

  json request(const std::string& mode, json bounds, json extra) {
    json body = {{"filename", filename_}, {"mode", mode}, {"bounds", bounds}, {"rate_limit", 0}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return body;
  }

  std::string start(const json& body) {
    auto res = client().Post("/scan", body.dump(), "application/json");
    if (!res || res->status != 200) return "";
    return json::parse(res->body).at("scan_id").get<std::string>();
  }

  json status(const std::string& sid) {
    auto res = client().Get("/status/" + sid);
    return res && res->status == 200 ? json::parse(res->body) : json();
  }

  // The scan's state: "running" until its worker has ended.
  std::string state(const std::string& sid) {
    auto res = client().Get("/scans/" + sid);
    return res && res->status == 200 ? json::parse(res->body).value("state", "") : "";
  }

  // Waits for the scan's state to leave "running"; its status then.
  json wait_end(const std::string& sid) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      const std::string now = state(sid);
      if (now.empty()) return json();
      if (now != "running") return status(sid);
    }
    return json();
  }

  std::string export_csv(const std::string& sid) {
    auto res = client().Get("/export/" + sid);
    return res && res->status == 200 ? res->body : "";
  }

  // The same request handed straight to its engine, as the route reads it.
  RecordingSink run_directly(const json& body) {
    auto checked = read_scan_request(body, config_.upload_dir());
    auto* scan = std::get_if<ScanRequest>(&checked);
    RecordingSink sink;
    if (!scan) {
      ADD_FAILURE() << "request refused: " << std::get<Refusal>(checked).message;
      return sink;
    }
    const PreparedReference ref(decode_image_file(scan->photo.string()).value(),
                                scan->params.weights);
    run_scan(sink, ref, scan->mode, scan->bounds, scan->params, scan->sweep, config_.env);
    return sink;
  }

  FakeProvider fake_;
  ServiceConfig config_;
  Registry scans_;
  ServedApp served_;
  std::string filename_;
};

// The CSV's Link cell of a result: the viewer link, or else the map link.
std::string link_of(const json& result) {
  if (result.contains("sv_url") && result["sv_url"] != "") return result["sv_url"];
  return result.value("gmaps", "");
}

struct Scenario {
  const char* name;
  std::string mode;
  json bounds;
  json extra;
  std::function<void(FakeScenario&, FakeProvider&)> serve;
  const char* phase;
  bool fine_pass;  // the fine pass fetched something
  std::size_t min_matches;
  const char* error;  // the record's error afterwards, nullptr for none
};

json bounds(double s, double w, double n, double e) {
  return {{"south", s}, {"west", w}, {"north", n}, {"east", e}};
}

void street_view_at(FakeScenario& s, double lat, double lng, const char* photo) {
  s.panoramas.push_back(panorama_at(lat, lng, 60));
  s.panoramas.back().views[90] = photo;
}

void baidu_at(FakeScenario& s, double lat, double lng, const char* photo) {
  s.baidu.push_back(baidu_spot_at(lat, lng, 60));
  s.baidu.back().views[90] = photo;
}

json mapillary_image(FakeProvider& fake, const char* id, double lat, double lng,
                     const char* photo) {
  return {{"id", id},
          {"thumb_1024_url", fake.url(std::string("/photos/") + photo)},
          {"computed_geometry", {{"type", "Point"}, {"coordinates", {lng, lat}}}},
          {"compass_angle", 90}};
}

TEST_F(WholeScan, EveryModeEndsAsItsEngineDoes) {
  const json paris = bounds(48.85, 2.28, 48.87, 2.31);
  const json small = bounds(40.0, 116.0, 40.002, 116.002);
  const json point_params = {{"api_key", "k"},
                             {"threshold", 85},
                             {"coarse_spacing", 200},
                             {"fine_spacing", 30},
                             {"fine_radius", 60},
                             {"coarse_headings", {0, 90}},
                             {"fine_headings", {90, 270}}};
  // Panoramas stand 20 m north of the second coarse point of the small box.
  const GeoPoint second = grid_points({Number::real(40.0), Number::real(116.0),
                                       Number::real(40.002), Number::real(116.002)},
                                      200)
                              .at(1);
  const double pano_lat = second.lat.value() + 0.00018, pano_lng = second.lng.value();
  auto tile = [](const char* photo) {
    return [photo](FakeScenario& s, FakeProvider&) { s.tiles[{14, 8296, 5636}] = photo; };
  };
  // clang-format off
  const Scenario cases[] = {
      {"mapillary: one match among three images", "mapillary", small,
       {{"api_key", "tok"}, {"threshold", 85}},
       [](FakeScenario& s, FakeProvider& f) {
         s.mapillary.push_back({40.001, 116.001, mapillary_image(f, "11", 40.001, 116.001, "other")});
         s.mapillary.push_back({40.0012, 116.001, mapillary_image(f, "12", 40.0012, 116.001, "match")});
         s.mapillary.push_back({40.0015, 116.001, mapillary_image(f, "13", 40.0015, 116.001, "near")});
       },
       "done", false, 1, nullptr},
      {"mapillary: no images in the box", "mapillary", small, {{"api_key", "tok"}},
       [](FakeScenario&, FakeProvider&) {}, "done", false, 0, "any"},
      {"mapillary: a record without coordinates fails the scan", "mapillary", small,
       {{"api_key", "tok"}},
       [](FakeScenario& s, FakeProvider& f) {
         json bad = mapillary_image(f, "14", 40.001, 116.001, "match");
         bad["computed_geometry"]["coordinates"] = "here";
         s.mapillary.push_back({40.001, 116.001, bad});
       },
       "error", false, 0, "any"},
      {"street view: a near-hit seeds the fine pass", "google", small, point_params,
       [=](FakeScenario& s, FakeProvider&) { street_view_at(s, pano_lat, pano_lng, "near"); },
       "done", true, 0, nullptr},
      {"street view: the match is found again close by", "google", small, point_params,
       [=](FakeScenario& s, FakeProvider&) { street_view_at(s, pano_lat, pano_lng, "match"); },
       "done", true, 1, nullptr},
      {"street view: an inverted box holds no points", "google", bounds(40.002, 116.0, 40.0, 116.002),
       point_params,
       [=](FakeScenario& s, FakeProvider&) { street_view_at(s, pano_lat, pano_lng, "match"); },
       "done", false, 0, nullptr},
      {"baidu: a match, converted to BD-09 for every request", "baidu", small, point_params,
       [=](FakeScenario& s, FakeProvider&) { baidu_at(s, pano_lat, pano_lng, "match"); },
       "done", true, 1, nullptr},
      {"satellite esri: 9 coarse tiles and 256 fine ones", "satellite", paris, {{"threshold", 85}},
       tile("near"), "done", true, 0, nullptr},
      {"satellite sentinel, with a match", "satellite", paris,
       {{"threshold", 85}, {"source", "sentinel"}, {"fine_zoom", 15}}, tile("match"),
       "done", true, 1, nullptr},
      {"satellite google, max_results counts in the fine pass only", "satellite", paris,
       {{"threshold", 85}, {"source", "google"}, {"fine_zoom", 16}, {"max_results", 1}},
       tile("match"), "done", false, 1, nullptr},
      {"satellite: a fine zoom below the coarse one fails the fine pass", "satellite", paris,
       {{"threshold", 85}, {"coarse_zoom", 14}, {"fine_zoom", 24}}, tile("match"),
       "error", false, 1, "any"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario scenario = photo_scenario();
    c.serve(scenario, fake_);
    fake_.set_scenario(scenario);
    const json body = request(c.mode, c.bounds, c.extra);

    fake_.clear_requests();
    RecordingSink direct = run_directly(body);
    const std::vector<std::string> direct_requests = fake_.requests();

    fake_.clear_requests();
    const std::string sid = start(body);
    ASSERT_FALSE(sid.empty());
    const json end = wait_end(sid);
    ASSERT_FALSE(end.is_null()) << "the scan did not end";

    // The same provider traffic, in the same order.
    EXPECT_EQ(fake_.requests(), direct_requests);

    // The record as the engine left it.
    EXPECT_EQ(end["phase"], c.phase);
    EXPECT_EQ(end["phase"], direct.phase);
    EXPECT_EQ(end["completed"], direct.completed);
    EXPECT_EQ(end["error"].is_null(), !direct.error.has_value());
    if (direct.error) {
      EXPECT_EQ(end["error"], *direct.error);
    }
    EXPECT_EQ(end["error"].is_null(), c.error == nullptr) << end["error"];
    EXPECT_EQ(end["mode"], c.mode);
    for (auto [key, counter] : {std::pair{"scanned", C::scanned},
                                {"total_points", C::total_points},
                                {"fine_scanned", C::fine_scanned},
                                {"total_fine_points", C::total_fine_points},
                                {"images_fetched", C::images_fetched},
                                {"images_compared", C::images_compared},
                                {"no_coverage", C::no_coverage}})
      EXPECT_EQ(end[key], direct[counter]) << key;
    EXPECT_EQ(end["fine_scanned"].get<std::int64_t>() > 0, c.fine_pass);
    EXPECT_GE(end["results"].size(), c.min_matches);
    EXPECT_EQ(end["matches"], end["results"].size());
    std::vector<std::string> results;
    for (const auto& r : end["results"]) results.push_back(json_text(r));
    EXPECT_EQ(results, direct.result_texts());

    // The export: the header, then one row per result ending in its link.
    const std::string csv = export_csv(sid);
    std::vector<std::string> rows;
    for (std::size_t at = 0, next; (next = csv.find("\r\n", at)) != std::string::npos;
         at = next + 2)
      rows.push_back(csv.substr(at, next - at));
    ASSERT_EQ(rows.size(), end["results"].size() + 1) << csv;
    EXPECT_EQ(rows[0], "Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Link");
    for (std::size_t i = 0; i < end["results"].size(); ++i) {
      const json& r = end["results"][i];
      EXPECT_EQ(rows[i + 1].rfind(number_text(Number::from_json(r["lat"]).value()) + "," +
                                      number_text(Number::from_json(r["lng"]).value()) + ",",
                                  0),
                0u)
          << rows[i + 1];
      const std::string link = link_of(r);
      const std::string cell = link.find(',') == std::string::npos ? link : "\"" + link + "\"";
      EXPECT_TRUE(rows[i + 1].ends_with("," + cell)) << rows[i + 1];
      // Its picture: what the engine handed over, a JPEG no larger than 320 px.
      auto picture = client().Get("/match-image/" + sid + "/" + std::to_string(i));
      ASSERT_TRUE(picture);
      ASSERT_EQ(picture->status, 200);
      EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
      EXPECT_EQ(picture->body, direct.pictures.at(i).jpeg);
      auto info = probe_image(std::span(reinterpret_cast<const std::uint8_t*>(picture->body.data()),
                                        picture->body.size()));
      ASSERT_TRUE(info);
      EXPECT_LE(std::max(info->width, info->height), 320);
    }
  }
}

// The geometry measure is opt-in: without its weight, or with weight 0, a
// scan's results and export are exactly those of a scan that never heard of
// it; with a weight above 0 it joins each result's scores and the weighted
// score, and the export gains its column before the link.
TEST_F(WholeScan, GeometryWeightAddsTheMeasureAndItsColumn) {
  FakeScenario scenario = photo_scenario();
  scenario.mapillary.push_back(
      {40.001, 116.001, mapillary_image(fake_, "21", 40.001, 116.001, "match")});
  scenario.mapillary.push_back(
      {40.0012, 116.001, mapillary_image(fake_, "22", 40.0012, 116.001, "other")});
  fake_.set_scenario(scenario);
  const json box = bounds(40.0, 116.0, 40.002, 116.002);
  struct Run {
    json end;
    std::string csv;
    json detail;  // of the first match
  };
  auto run = [&](json extra) {
    extra["api_key"] = "tok";
    extra["threshold"] = 85;
    const json body = request("mapillary", box, extra);
    const std::string sid = start(body);
    Run r{wait_end(sid), export_csv(sid), json()};
    if (auto res = client().Get("/match-detail/" + sid + "/0"); res && res->status == 200)
      r.detail = json::parse(res->body);
    EXPECT_EQ(r.end["phase"], "done");
    // The HTTP path ends as the engine does when called directly.
    std::vector<std::string> results;
    for (const auto& m : r.end["results"]) results.push_back(json_text(m));
    EXPECT_EQ(results, run_directly(body).result_texts());
    return r;
  };

  const Run absent = run(json::object());
  const Run zero = run({{"w_geometry", 0}});
  ASSERT_EQ(absent.end["results"].size(), 1u);
  EXPECT_EQ(json_text(zero.end["results"]), json_text(absent.end["results"]));
  EXPECT_EQ(zero.csv, absent.csv);
  EXPECT_EQ(json_text(zero.detail), R"({"correspondences":null})");
  EXPECT_NE(json_text(absent.end["results"][0]).find(score_fields("match")), std::string::npos);
  EXPECT_TRUE(
      absent.csv.starts_with("Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Link\r\n"));

  const Run on = run({{"w_geometry", 50}});
  ASSERT_EQ(on.end["results"].size(), 1u);
  const json& m = on.end["results"][0];
  // The same image as the reference: every correspondence agrees.
  EXPECT_EQ(json_text(m["scores"]["geometry"]), "100.0");
  for (const char* name : kMeasureNames)
    EXPECT_EQ(m["scores"][name], absent.end["results"][0]["scores"][name]);
  Weights w;
  w.geometry = Number::integer(50);
  const auto match = decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(photos().bytes.at("match").data()),
                photos().bytes.at("match").size()));
  const Comparison c = compare_images(photos().ref, match.value(), w);
  EXPECT_EQ(json_text(m["score"]), number_text(round_decimals(c.score * Number::integer(100), 1)));
  const std::string header =
      "Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Geometry,Link\r\n";
  ASSERT_TRUE(on.csv.starts_with(header)) << on.csv;
  const std::string row = on.csv.substr(header.size());
  std::vector<std::string> cells;
  for (std::size_t at = 0, next;; at = next + 1) {
    next = row.find_first_of(",\r", at);
    cells.push_back(row.substr(at, next - at));
    if (row[next] == '\r') break;
  }
  ASSERT_EQ(cells.size(), 11u) << row;
  EXPECT_EQ(cells[9], "100.0");
  EXPECT_EQ(cells[10], link_of(m));

  // The correspondences behind the score: the same image, so each point of
  // the reference agrees with the same place in the candidate.
  const json& pairs = on.detail["correspondences"];
  ASSERT_TRUE(pairs.is_array()) << on.detail;
  EXPECT_GE(pairs.size(), 20u);
  EXPECT_LE(pairs.size(), kGeometryDrawnInliers);
  for (const json& p : pairs) {
    ASSERT_EQ(p.size(), 4u);
    EXPECT_NEAR(p[0].get<double>(), p[2].get<double>(), 0.02) << p;
    EXPECT_NEAR(p[1].get<double>(), p[3].get<double>(), 0.02) << p;
  }
}

TEST_F(WholeScan, CancelInTheCoarsePassStopsAtTheNextPoint) {
  // The first coarse lookup is held until the cancel has landed; the engine
  // finishes that point, stops before the next one and leaves the record in
  // "coarse" for good.
  std::atomic<bool> arrived{false}, cancelled{false};
  FakeScenario s = photo_scenario();
  street_view_at(s, 40.0009, 116.0009, "match");
  s.intercept = [&](const Request& req, Response&) {
    if (req.path == "/maps/api/streetview/metadata") {
      arrived = true;
      for (int i = 0; i < 500 && !cancelled; ++i) fake_.hold(10ms);
    }
    return false;
  };
  fake_.set_scenario(s);
  fake_.clear_requests();
  const std::string sid =
      start(request("google", bounds(40.0, 116.0, 40.002, 116.002),
                    {{"api_key", "k"}, {"threshold", 85}, {"coarse_spacing", 100}}));
  ASSERT_FALSE(sid.empty());
  for (int i = 0; i < 1000 && !arrived; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(arrived);
  auto res = client().Post("/cancel/" + sid, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  cancelled = true;

  // The worker's end shows in the state; nothing moves after it.
  const json end = wait_end(sid);
  EXPECT_EQ(state(sid), "cancelled");
  EXPECT_EQ(status(sid), end);
  EXPECT_EQ(end["phase"], "coarse");
  EXPECT_EQ(end["completed"], false);
  EXPECT_EQ(end["scanned"], 1);
  EXPECT_GT(end["total_points"].get<int>(), 1);
  EXPECT_EQ(end["total_fine_points"], 0);
  EXPECT_EQ(starting_with(fake_.requests(), "/maps/api/streetview/metadata").size(), 1u);
}

}  // namespace
}  // namespace quillmer::testing
