// Whole scans against a provider that says no: a refused key, a spent
// quota, throttling, an outage, passing failures and a search that lists
// only part of a dense box, through the service's HTTP interface and its
// store. A refusal stops the scan at once, failed and resumable, with
// the provider's words; a throttle is waited out and the scan ends as an
// unthrottled one; an outage stops the scan, and a resume once the provider
// is back ends it as if nothing had happened, asking again only for what
// the outage lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "scans/registry.h"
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

json bounds(double s, double w, double n, double e) {
  return {{"south", s}, {"west", w}, {"north", n}, {"east", e}};
}

bool is_view(const Request& r) {
  return r.path == "/maps/api/streetview" || r.path.rfind("/photos/", 0) == 0 ||
         r.path.rfind("/ArcGIS/", 0) == 0 ||
         (r.path == "/panorama/v2" && r.get_param_value("width") != "64");
}

// One mode with a scene that has work in every pass: several candidates
// before the matches, a fine pass round them.
struct Mode {
  const char* name;
  json request;
  std::function<void(FakeScenario&, FakeProvider&)> scene;
};

json mapillary_record(FakeProvider& fake, const std::string& id, double lat, double lng,
                      const char* photo) {
  return {{"id", id},
          {"thumb_1024_url", fake.url(std::string("/photos/") + photo + "?sig=" + id)},
          {"computed_geometry", {{"type", "Point"}, {"coordinates", {lng, lat}}}}};
}

std::vector<Mode> modes() {
  const json box = bounds(40.0, 116.0, 40.006, 116.006);
  const json point = {
      {"threshold", 85},   {"coarse_spacing", 200},      {"fine_spacing", 30},
      {"fine_radius", 60}, {"coarse_headings", {0, 90}}, {"fine_headings", {90, 270}}};
  auto with = [](json base, json more) {
    for (auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  return {
      {"mapillary",
       with({{"mode", "mapillary"}, {"bounds", box}, {"threshold", 85}}, {{"api_key", "good"}}),
       [](FakeScenario& s, FakeProvider& f) {
         for (int i = 0; i < 14; ++i)
           s.mapillary.push_back({40.001 + i * 0.0002, 116.001,
                                  mapillary_record(f, std::to_string(100 + i), 40.001 + i * 0.0002,
                                                   116.001, i % 5 == 3 ? "match" : "other")});
       }},
      {"google", with(point, {{"mode", "google"}, {"bounds", box}, {"api_key", "good"}}),
       [](FakeScenario& s, FakeProvider&) {
         for (double lat : {40.0018, 40.0036, 40.0054})
           for (double lng : {116.0, 116.0024, 116.0047}) {
             s.panoramas.push_back(panorama_at(lat, lng, 40));
             s.panoramas.back().views[90] = lat == 40.0036 && lng == 116.0024 ? "match" : "other";
           }
         // Panoramas only the fine pass round the match meets, 30 m east and west.
         for (double lng : {116.0024 - 0.000352, 116.0024 + 0.000352}) {
           s.panoramas.push_back(panorama_at(40.0036, lng, 12));
           s.panoramas.back().other_views = "other";
         }
       }},
      {"baidu", with(point, {{"mode", "baidu"}, {"bounds", box}, {"api_key", "good"}}),
       [](FakeScenario& s, FakeProvider&) {
         for (double lat : {40.0018, 40.0036, 40.0054}) {
           s.baidu.push_back(baidu_spot_at(lat, 116.0024, 40));
           s.baidu.back().views[90] = lat == 40.0036 ? "match" : "other";
         }
       }},
      {"satellite",
       {{"mode", "satellite"},
        {"bounds", bounds(48.82, 2.25, 48.90, 2.35)},
        {"threshold", 85},
        {"coarse_zoom", 14},
        {"fine_zoom", 16}},
       [](FakeScenario& s, FakeProvider&) {
         s.default_photo = "other";
         s.tiles[{14, 8296, 5636}] = "match";
         s.tiles[{16, 33185, 22545}] = "match";
       }},
  };
}

class ProviderStops : public ::testing::Test {
 protected:
  void SetUp() override {
    expect_photo_scores();
    config_.base_dir = make_temp_dir();
    fs::create_directories(config_.upload_dir());
    config_.env = fake_.env();
    config_.store = store::ScanStore::open(fs::path(config_.base_dir) / "scans.db").store;
    add_upload_routes(served_.app(), config_);
    add_scan_routes(served_.app(), config_, scans_);
    add_export_routes(served_.app(), scans_);
    ASSERT_TRUE(served_.serve());
    filename_ = served_.upload_photo(photos().bytes.at("match"));
    ASSERT_FALSE(filename_.empty());
  }

  // The scene of `mode`, with the key "good" and `intercept` in front.
  void serve(const Mode& mode, std::function<bool(const Request&, Response&)> intercept = {}) {
    FakeScenario s = photo_scenario();
    s.default_photo.clear();
    s.api_key = "good";
    mode.scene(s, fake_);
    s.intercept = std::move(intercept);
    fake_.set_scenario(s);
    fake_.clear_requests();
  }

  std::string start(json request) {
    request["filename"] = filename_;
    request["rate_limit"] = 0;
    auto res = served_.client().Post("/scan", request.dump(), "application/json");
    if (!res || res->status != 200) return "";
    return json::parse(res->body).at("scan_id").get<std::string>();
  }

  json entry(const std::string& sid) {
    auto res = served_.client().Get("/scans/" + sid);
    return res && res->status == 200 ? json::parse(res->body) : json();
  }

  // The scan's entry once it has ended, and its status then.
  std::pair<json, json> wait_end(const std::string& sid) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      json e = entry(sid);
      if (e.is_null()) break;
      if (e["state"] != "running") {
        auto res = served_.client().Get("/status/" + sid);
        json status = json::parse(res->body);
        status.erase("id");
        return {e, status};
      }
    }
    ADD_FAILURE() << "the scan did not end";
    return {};
  }

  int resume(const std::string& sid, const std::string& key) {
    auto res =
        served_.client().Post("/resume/" + sid, json{{"api_key", key}}.dump(), "application/json");
    return res ? res->status : 0;
  }

  std::string csv(const std::string& sid) {
    auto res = served_.client().Get("/export/" + sid);
    return res && res->status == 200 ? res->body : "";
  }

  // A clean run of the mode: its final status and CSV.
  std::pair<json, std::string> clean_run(const Mode& mode) {
    serve(mode);
    const std::string sid = start(mode.request);
    auto [e, status] = wait_end(sid);
    EXPECT_EQ(e.value("state", ""), "done");
    EXPECT_GT(status.value("matches", 0), 0) << "the scene must match when nothing fails";
    return {status, csv(sid)};
  }

  FakeProvider fake_;
  ServiceConfig config_;
  Registry scans_;
  ServedApp served_;
  std::string filename_;
};

const Mode& mode_named(const std::vector<Mode>& all, const std::string& name) {
  for (const Mode& m : all)
    if (m.name == name) return m;
  throw std::runtime_error("no mode " + name);
}

// Answers every request `aims_at` picks with `answer`, and counts them.
struct Refusal {
  const char* name;
  const char* mode;
  std::function<bool(const Request&)> aims_at;
  std::function<void(Response&)> answer;
  const char* error;                // the scan's message, exactly
  bool key_refused;                 // the entry says a resume needs another key
  std::size_t requests;             // requests the provider saw before the scan stopped
  const char* wrong_key = nullptr;  // instead of an intercept: the scan sends this key
};

void json_reply(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

TEST_F(ProviderStops, RefusalsQuotasAndEndlessThrottlingStopTheScan) {
  const auto all = modes();
  auto path = [](const char* p) { return [p](const Request& r) { return r.path == p; }; };
  auto any = [](const Request&) { return true; };
  const Refusal cases[] = {
      {"Street View metadata REQUEST_DENIED", "google", nullptr, nullptr,
       "Google refused the API key: The provided API key is invalid.", true, 1, "wrong"},
      {"Street View view 403", "google", path("/maps/api/streetview"),
       [](Response& res) {
         res.status = 403;
         res.set_content("The Google Maps Platform server rejected your request.", "text/plain");
       },
       "Google refused the API key (HTTP 403).", true, 1},
      {"Street View OVER_QUERY_LIMIT without end", "google", path("/maps/api/streetview/metadata"),
       [](Response& res) { json_reply(res, 200, R"({"status":"OVER_QUERY_LIMIT"})"); },
       "Google kept asking the scan to slow down (OVER_QUERY_LIMIT) after 8 tries. Resume the "
       "scan later, or with a longer pause.",
       false, 8},
      {"Street View 429 asking for an hour", "google", path("/maps/api/streetview/metadata"),
       [](Response& res) {
         res.set_header("Retry-After", "3600");
         json_reply(res, 429, "{}");
       },
       "Google asked to wait 60 minutes before the next request (HTTP 429). Resume the scan "
       "later.",
       false, 1},
      {"Mapillary token refused (190)", "mapillary", nullptr, nullptr,
       "Mapillary refused the access token: Invalid OAuth access token - Cannot parse access "
       "token.",
       true, 1, "MLY|wrong"},
      {"Mapillary account blocked (368)", "mapillary", path("/images"),
       [](Response& res) {
         json_reply(res, 403,
                    R"({"error":{"message":"The action attempted has been deemed abusive or is )"
                    R"(otherwise disallowed","type":"OAuthException","code":368}})");
       },
       "Mapillary refused the access token: The action attempted has been deemed abusive or is "
       "otherwise disallowed.",
       true, 1},
      {"Mapillary rate limit (613) without end", "mapillary", path("/images"),
       [](Response& res) {
         json_reply(res, 400,
                    R"({"error":{"message":"Calls to this api have exceeded the rate limit.",)"
                    R"("code":613}})");
       },
       "Mapillary kept asking the scan to slow down (Calls to this api have exceeded the rate "
       "limit.) after 8 tries. Resume the scan later, or with a longer pause.",
       false, 8},
      {"Baidu key refused (200)", "baidu", nullptr, nullptr,
       "Baidu refused the API key: APP不存在，AK有误请检查再重试 (status 200).", true, 1, "wrong"},
      {"Baidu daily quota (302)", "baidu", path("/panorama/v2"),
       [](Response& res) { json_reply(res, 200, R"({"status":302,"message":"天配额超限"})"); },
       "Baidu says the API key's quota is used up (天配额超限 (status 302)). Resume the scan once "
       "it is renewed.",
       false, 1},
      {"Baidu concurrency (401) without end", "baidu", path("/panorama/v2"),
       [](Response& res) { json_reply(res, 200, R"({"status":401})"); },
       "Baidu kept asking the scan to slow down (status 401) after 8 tries. Resume the scan "
       "later, or with a longer pause.",
       false, 8},
      {"tiles 403, three in a row", "satellite", any,
       [](Response& res) {
         res.status = 403;
         res.set_content("<html>Forbidden</html>", "text/html");
       },
       "Esri refused the tile requests (HTTP 403, 3 in a row). Resume the scan once it serves "
       "them again.",
       false, 3},
      {"tiles 429 without end", "satellite", any,
       [](Response& res) {
         res.set_header("Retry-After", "1");
         json_reply(res, 429, "{}");
       },
       "Esri kept asking the scan to slow down (HTTP 429) after 8 tries. Resume the scan later, "
       "or with a longer pause.",
       false, 8},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const Mode& mode = mode_named(all, c.mode);
    std::atomic<std::size_t> aimed{0};
    serve(mode, [&](const Request& req, Response& res) {
      if (!c.aims_at || !c.aims_at(req)) return false;
      ++aimed;
      c.answer(res);
      return true;
    });
    json request = mode.request;
    if (c.wrong_key) request["api_key"] = c.wrong_key;
    const std::string sid = start(request);
    ASSERT_FALSE(sid.empty());
    auto [e, status] = wait_end(sid);
    EXPECT_EQ(e["state"], "failed");
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["completed"], false);
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(e["resumable"], true);
    EXPECT_EQ(e["key_refused"], c.key_refused);
    const std::vector<std::string> seen = fake_.requests();
    if (c.aims_at)
      EXPECT_EQ(aimed.load(), c.requests);
    else
      EXPECT_EQ(seen.size(), c.requests);
    // The key never shows in what the scan tells.
    if (c.wrong_key) {
      EXPECT_EQ(status.dump().find(c.wrong_key), std::string::npos);
    }
  }
}

// A refused key: the scan resumed with the right one ends as a scan that
// had it from the start.
TEST_F(ProviderStops, AScanStoppedByARefusedKeyResumesWithTheRightOne) {
  for (const Mode& mode : modes()) {
    if (std::string(mode.name) == "satellite") continue;
    SCOPED_TRACE(mode.name);
    const auto [clean, clean_csv] = clean_run(mode);
    serve(mode);
    json request = mode.request;
    request["api_key"] = "wrong";
    const std::string sid = start(request);
    auto [e, status] = wait_end(sid);
    ASSERT_EQ(e["state"], "failed");
    ASSERT_EQ(e["key_refused"], true);
    ASSERT_EQ(resume(sid, "good"), 200);
    auto [after, resumed] = wait_end(sid);
    EXPECT_EQ(after["state"], "done");
    EXPECT_EQ(after["resumable"], false);
    EXPECT_EQ(resumed, clean);
    EXPECT_EQ(csv(sid), clean_csv);
  }
}

// Every request is throttled twice before it is answered, each provider in
// its own words: the scan waits, asks again and ends exactly as a scan the
// provider never throttled.
TEST_F(ProviderStops, AThrottledScanEndsAsAnUnthrottledOne) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    const auto [clean, clean_csv] = clean_run(mode);
    std::mutex mu;
    std::map<std::string, int> asked;
    const std::string name = mode.name;
    serve(mode, [&](const Request& req, Response& res) {
      std::string key = req.path;
      for (const auto& [k, v] : req.params) key += "&" + k + "=" + v;
      {
        std::lock_guard lock(mu);
        if (++asked[key] > 2) return false;
      }
      if (name == "google" && req.path == "/maps/api/streetview/metadata")
        json_reply(res, 200, R"({"status":"OVER_QUERY_LIMIT"})");
      else if (name == "mapillary" && req.path == "/images")
        json_reply(res, 403,
                   R"({"error":{"message":"(#4) Application request limit reached",)"
                   R"("type":"OAuthException","is_transient":true,"code":4}})");
      else if (name == "baidu")
        json_reply(res, 200, R"({"status":401})");
      else {
        res.set_header("Retry-After", "0");
        json_reply(res, 429, "{}");
      }
      return true;
    });
    const std::string sid = start(mode.request);
    auto [e, status] = wait_end(sid);
    EXPECT_EQ(e["state"], "done");
    EXPECT_EQ(status, clean);
    EXPECT_EQ(csv(sid), clean_csv);
  }
}

// The provider goes down in the middle of each pass (503 for everything)
// and stays down until the scan stops; then it is back, and a resume ends
// the scan as an uninterrupted one. No image is asked for twice except
// those the outage failed.
TEST_F(ProviderStops, AnOutageStopsTheScanAndAResumeCarriesItOn) {
  struct Case {
    const char* mode;
    const char* pass;         // where the outage begins
    std::size_t after_views;  // views answered before it
  };
  const auto all = modes();
  for (const Case& c :
       {Case{"mapillary", "comparing", 5}, Case{"google", "coarse", 3}, Case{"google", "fine", 0},
        Case{"baidu", "coarse", 2}, Case{"baidu", "fine", 3}, Case{"satellite", "coarse", 3},
        Case{"satellite", "fine", 2}}) {
    const Mode& mode = mode_named(all, c.mode);
    SCOPED_TRACE(std::string(c.mode) + " " + c.pass);
    const auto [clean, clean_csv] = clean_run(mode);

    std::mutex mu;
    bool down = false, over = false;
    std::size_t views = 0;
    std::multiset<std::string> answered, failed;  // views, by path and query
    const std::string pass = c.pass;
    serve(mode, [&](const Request& req, Response& res) {
      std::string key = req.path;
      for (const auto& [k, v] : req.params) key += "&" + k + "=" + v;
      std::lock_guard lock(mu);
      // A fine pass shows by its views' zoom or headings' count.
      const bool fine =
          req.path.rfind("/ArcGIS/rest/services/World_Imagery/MapServer/tile/16/", 0) == 0 ||
          req.get_param_value("heading") == "270";
      const bool counts = is_view(req) && (pass != "fine" || fine);
      if (!over && !down && counts && views++ == c.after_views) down = true;
      if (down && !over) {
        if (is_view(req)) failed.insert(key);
        res.status = 503;
        res.set_content("<html>Service Unavailable</html>", "text/html");
        return true;
      }
      if (is_view(req)) answered.insert(key);
      return false;
    });
    const std::string sid = start(mode.request);
    auto [e, status] = wait_end(sid);
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(down) << "the outage never began";
      over = true;
    }
    EXPECT_EQ(e["state"], "failed");
    EXPECT_EQ(e["resumable"], true);
    EXPECT_EQ(e["key_refused"], false);
    EXPECT_NE(status["error"].get<std::string>().find(
                  " is not answering (HTTP 503, 6 requests in a row)."),
              std::string::npos)
        << status["error"];
    ASSERT_EQ(resume(sid, "good"), 200);
    auto [after, resumed] = wait_end(sid);
    EXPECT_EQ(after["state"], "done");
    EXPECT_EQ(resumed, clean);
    EXPECT_EQ(csv(sid), clean_csv);
    // The candidate a view belongs to: its place, for the views of a place.
    auto candidate = [](const std::string& view) {
      const auto at = view.find("&location=");
      return at == std::string::npos
                 ? view
                 : view.substr(0, view.find('&')) + view.substr(at, view.find('&', at + 1) - at);
    };
    std::lock_guard lock(mu);
    std::set<std::string> lost;
    for (const std::string& view : failed) lost.insert(candidate(view));
    for (const std::string& view : answered)
      if (answered.count(view) > 1) {
        EXPECT_TRUE(lost.count(candidate(view))) << view << " asked twice";
      }
  }
}

// The key of a request: its path and sorted query.
std::string request_key(const Request& req) {
  std::string key = req.path;
  for (const auto& [k, v] : req.params) key += "&" + k + "=" + v;
  return key;
}

// A provider that fails now and then: the first ask of every request fails,
// alternately with a 503 and with a reply cut off mid-body. Each is asked
// again, and the scan ends exactly as a scan of a provider that never
// failed, having lost nothing. A request that fails three times in a row is
// given up: its candidate counts as failed, the rest of the scan as ever.
TEST_F(ProviderStops, PassingFailuresAreAskedAgainAndLoseNothing) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    const auto [clean, clean_csv] = clean_run(mode);
    std::mutex mu;
    std::map<std::string, int> asked;
    int failures = 0;
    serve(mode, [&](const Request& req, Response& res) {
      std::lock_guard lock(mu);
      if (asked[request_key(req)]++ > 0) return false;
      if (++failures % 2) {
        res.status = 503;
        res.set_content("<html>Service Unavailable</html>", "text/html");
      } else {
        res.set_content_provider(4096, "application/octet-stream",
                                 [](std::size_t, std::size_t, DataSink&) { return false; });
      }
      return true;
    });
    const std::string sid = start(mode.request);
    auto [e, status] = wait_end(sid);
    EXPECT_EQ(e["state"], "done");
    EXPECT_EQ(e["images_failed"], 0);
    EXPECT_EQ(status, clean);
    EXPECT_EQ(csv(sid), clean_csv);
  }

  // One coarse tile that never comes: asked three times, then missing.
  const auto all = modes();
  const Mode& satellite = mode_named(all, "satellite");
  const auto [clean, clean_csv] = clean_run(satellite);
  std::mutex mu;
  std::string broken;
  int broken_asks = 0;
  serve(satellite, [&](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    if (req.path.rfind("/ArcGIS/rest/services/World_Imagery/MapServer/tile/14/", 0) != 0 ||
        req.path.find("/5636/8296") != std::string::npos)
      return false;
    if (broken.empty()) broken = req.path;
    if (req.path != broken) return false;
    ++broken_asks;
    res.status = 502;
    res.set_content("<html>Bad Gateway</html>", "text/html");
    return true;
  });
  const std::string sid = start(satellite.request);
  auto [e, status] = wait_end(sid);
  EXPECT_EQ(e["state"], "done");
  EXPECT_EQ(e["images_failed"], 1);
  EXPECT_EQ(status["images_failed"], 1);
  EXPECT_EQ(broken_asks, 3);
  EXPECT_EQ(status["matches"], clean["matches"]);
  EXPECT_EQ(csv(sid), clean_csv);
}

// Places without imagery: the tile server and Street View are asked to say
// so with a 404, and a grey "no imagery here" picture sent all the same is
// never scored: the scan ends as if it had been the 404. At threshold 0
// every scored image would be a match.
TEST_F(ProviderStops, PlaceholdersAreNeverScored) {
  Mode satellite = mode_named(modes(), "satellite");
  satellite.request["bounds"] = bounds(48.855, 2.29, 48.856, 2.291);  // one coarse tile
  satellite.request["threshold"] = 0;
  satellite.scene = [](FakeScenario& s, FakeProvider&) {
    s.tiles[{14, 8296, 5636}] = "other";
    s.tiles[{16, 33184, 22544}] = "match";
    s.tiles[{16, 33185, 22545}] = "other";
  };
  Mode google = mode_named(modes(), "google");
  google.request["threshold"] = 0;
  google.scene = [](FakeScenario& s, FakeProvider&) {
    s.panoramas.push_back(panorama_at(40.0036, 116.0024, 40));
    s.panoramas.back().views[90] = "match";
    s.panoramas.back().other_views = "absent";  // no imagery that way
  };
  for (const Mode* mode : {&satellite, &google}) {
    SCOPED_TRACE(mode->name);
    serve(*mode);
    const std::string sid = start(mode->request);
    auto [e, honoured] = wait_end(sid);
    EXPECT_EQ(e["state"], "done");
    if (mode == &satellite) {
      EXPECT_EQ(honoured["matches"], 3);
    }
    const std::string honoured_csv = csv(sid);

    // The provider sends its placeholder even so.
    std::atomic<int> placeholders{0};
    serve(*mode, [&](const Request& req, Response& res) {
      Request plain = req;
      plain.params.erase("blankTile");
      plain.params.erase("return_error_code");
      fake_.answer(plain, res);
      if (res.body == placeholder_picture()) ++placeholders;
      return true;
    });
    const std::string again = start(mode->request);
    auto [e2, ignored] = wait_end(again);
    EXPECT_EQ(e2["state"], "done");
    EXPECT_GT(placeholders.load(), 0);
    EXPECT_EQ(ignored, honoured);
    EXPECT_EQ(csv(again), honoured_csv);
  }
}

// A box of one coarse tile whose tile the server refuses: too few refusals
// to show the server refuses them all, yet the scan saw nothing of its box.
// It ends failed and resumable, in the server's words.
TEST_F(ProviderStops, ARefusalAtTheEndOfTheScanDoesNotEndItDone) {
  Mode one_tile = mode_named(modes(), "satellite");
  one_tile.request["bounds"] = bounds(48.855, 2.29, 48.856, 2.291);
  serve(one_tile, [](const Request&, Response& res) {
    res.status = 403;
    res.set_content("<html>Forbidden</html>", "text/html");
    return true;
  });
  const std::string sid = start(one_tile.request);
  auto [e, status] = wait_end(sid);
  EXPECT_EQ(e["state"], "failed");
  EXPECT_EQ(e["resumable"], true);
  EXPECT_EQ(e["key_refused"], false);
  EXPECT_EQ(status["error"],
            "Esri refused the last tile requests of the scan (HTTP 403, 1 request), so it could "
            "not see them. Resume the scan once it serves them again.");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// A town's worth of images in a small box: the provider lists 2,000 of them
// a reply, those along the box's edge first, and no more. The scan asks the
// full box again in quarters and so compares every image, those in the
// middle (where the matches are) too, each once. The provider goes down
// while the quarters are asked; a resume asks no answered box again.
TEST_F(ProviderStops, ADenseBoxIsSearchedWholeAndAResumedSearchGoesOn) {
  const json box = bounds(40.0, 116.0, 40.005, 116.005);
  Mode dense{"mapillary",
             {{"mode", "mapillary"},
              {"bounds", box},
              {"threshold", 85},
              {"api_key", "good"},
              {"parallel", 2}},
             [](FakeScenario& s, FakeProvider& f) {
               // 2,500 images on a 50 × 50 grid; only those near the centre
               // have thumbnails, two of them matching.
               for (int r = 0; r < 50; ++r)
                 for (int c = 0; c < 50; ++c) {
                   const double lat = 40.00005 + r * 0.0001, lng = 116.00005 + c * 0.0001;
                   const std::string id = std::to_string(10000 + r * 50 + c);
                   json record = mapillary_record(f, id, lat, lng, "other");
                   const bool middle = r >= 24 && r < 26 && c >= 24 && c < 26;
                   if (!middle) record.erase("thumb_1024_url");
                   if (middle && r == c)
                     record["thumb_1024_url"] = f.url("/photos/match?sig=" + id);
                   s.mapillary.push_back({lat, lng, record});
                 }
             }};
  const auto [clean, clean_csv] = clean_run(dense);
  EXPECT_EQ(clean["total_points"], 2500);
  EXPECT_EQ(clean["scanned"], 2500);
  EXPECT_EQ(clean["images_compared"], 4);
  EXPECT_EQ(clean["matches"], 2);
  EXPECT_EQ(clean["search_requests"], 5);  // the box, then its four quarters
  std::set<std::string> boxes;
  for (const std::string& r : starting_with(fake_.requests(), "/images?")) boxes.insert(r);
  EXPECT_EQ(boxes.size(), 5u);

  // Down for the box's two northern quarters, the last two it searches,
  // until the scan stops. A slot may still be on a southern one as the
  // other hears the outage: its answer is recorded, not asked for again.
  std::mutex mu;
  bool down = false, over = false;
  std::vector<std::string> answered;
  serve(dense, [&](const Request& req, Response& res) {
    if (req.path != "/images") return false;
    // bbox=west,south,east,north
    const std::string bbox = req.get_param_value("bbox");
    const double south = std::stod(bbox.substr(bbox.find(',') + 1));
    std::lock_guard lock(mu);
    if (!over && south > 40.002) {
      down = true;
      res.status = 503;
      res.set_content("<html>Service Unavailable</html>", "text/html");
      return true;
    }
    answered.push_back(req.target);
    return false;
  });
  const std::string sid = start(dense.request);
  auto [e, stopped] = wait_end(sid);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(down);
    over = true;
  }
  EXPECT_EQ(e["state"], "failed");
  EXPECT_EQ(stopped["phase"], "error");
  ASSERT_EQ(resume(sid, "good"), 200);
  auto [after, resumed] = wait_end(sid);
  EXPECT_EQ(after["state"], "done");
  EXPECT_EQ(resumed, clean);
  EXPECT_EQ(csv(sid), clean_csv);
  std::lock_guard lock(mu);
  EXPECT_EQ(answered.size(), 5u) << "an answered box was asked again";
  EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()).size(), 5u);
}

}  // namespace
}  // namespace quillmer::testing
