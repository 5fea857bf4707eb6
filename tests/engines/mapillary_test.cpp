#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engines/modes.h"
#include "engines/providers.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using nlohmann::json;
using C = ScanSink::Counter;

const std::string kFields =
    "&fields=id,thumb_1024_url,thumb_256_url,computed_geometry,compass_angle,captured_at";

ScanParams mapillary_params() {
  ScanParams p;
  p.api_key = "MLY|4242|abc";
  p.threshold = kThreshold;
  p.rate_limit = whole(0);
  return p;
}

struct SearchCase {
  const char* name;
  SearchBounds bounds;
  std::vector<std::string> bboxes;  // in request order
  const char* limit;
};

TEST(MapillarySearch, SendsOneRequestPerSubBoxInOrder) {
  const SearchCase cases[] = {
      {"six sub-boxes with accumulated corners",
       box(num(10.0), num(20.0), num(10.2), num(20.1)),
       {"20.0,10.0,20.08,10.08", "20.08,10.0,20.1,10.08", "20.0,10.08,20.08,10.16",
        "20.08,10.08,20.1,10.16", "20.0,10.16,20.08,10.2", "20.08,10.16,20.1,10.2"},
       "500"},
      {"area just above the split size",
       box(num(10.0), num(20.0), num(10.08), num(20.1)),
       {"20.0,10.0,20.08,10.08", "20.08,10.0,20.1,10.08"},
       "500"},
      {"small box in its received form",
       box(whole(10), whole(20), num(10.05), whole(20)),
       {"20,10,20,10.05"},
       "2000"},
      {"one pair swapped: negative area, one request",
       box(num(10.2), num(20.0), num(10.0), num(20.1)),
       {"20.0,10.2,20.1,10.0"},
       "2000"},
      {"both pairs swapped: positive area, nothing asked",
       box(num(10.2), num(20.1), num(10.0), num(20.0)),
       {},
       ""},
  };
  FakeProvider fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    EXPECT_TRUE(mapillary_search(c.bounds, "MLY|4242|abc", fake.env()).empty());
    std::vector<std::string> expected;
    for (const auto& b : c.bboxes)
      expected.push_back("/images?access_token=MLY|4242|abc" + kFields + "&bbox=" + b +
                         "&limit=" + c.limit);
    EXPECT_EQ(fake.requests(), expected);
  }
}

TEST(MapillarySearch, DropsRepeatsOfAnImageOnASharedEdge) {
  FakeProvider fake;
  FakeScenario s;
  // 10.08 is the edge between the first and second rows of sub-boxes.
  s.mapillary = {{10.01, 20.01, {{"id", "south"}}},
                 {10.08, 20.05, {{"id", "edge"}}},
                 {10.15, 20.09, {{"id", "north"}}}};
  fake.set_scenario(s);
  std::vector<std::string> ids;
  for (const json& r :
       mapillary_search(box(num(10.0), num(20.0), num(10.2), num(20.1)), "t", fake.env()))
    ids.push_back(r["id"]);
  // Each reply lists the images nearest its box's edge first.
  EXPECT_EQ(ids, (std::vector<std::string>{"edge", "south", "north"}));
  EXPECT_EQ(fake.requests().size(), 6u);
}

TEST(MapillarySearch, TreatsFailedOrMisshapenRepliesAsEmpty) {
  const std::pair<const char*, std::string> replies[] = {
      {"not JSON", "<html>"},
      {"JSON but no object", "[1,2]"},
      {"no data member", "{}"},
      {"data not a list", R"({"data":{"id":"1"}})"},
      {"data with a non-object", R"({"data":[{"id":"1"},7]})"},
  };
  FakeProvider fake;
  for (const auto& [name, body] : replies) {
    SCOPED_TRACE(name);
    FakeScenario s;
    s.intercept = [body = body](const Request&, Response& res) {
      res.set_content(body, "application/json");
      return true;
    };
    fake.set_scenario(s);
    EXPECT_TRUE(
        mapillary_query(box(num(1.0), num(2.0), num(1.01), num(2.01)), "t", 2000, fake.env())
            .empty());
  }
  FakeScenario refused;
  refused.intercept = [](const Request&, Response& res) {
    res.status = 500;
    res.set_content(R"({"data":[{"id":"1"}]})", "application/json");
    return true;
  };
  fake.set_scenario(refused);
  EXPECT_TRUE(mapillary_query(box(num(1.0), num(2.0), num(1.01), num(2.01)), "t", 2000, fake.env())
                  .empty());
}

// The provider lists at most `limit` images a reply, those along the box's
// edge first: a full reply is asked again in quarters until none is full, so
// that every image is found, once. Where quarters of about 10 m are still
// full, the search keeps what came and says that it is only part.
TEST(MapillarySearch, AsksAFullReplyAgainInQuartersUntilNoneIsFull) {
  struct Case {
    const char* name;
    SearchBounds bounds;
    int images;  // on a square grid `spread` degrees on a side, its south-west corner at `from`
    double spread;
    std::pair<double, double> from;
    std::size_t requests;  // at most
    bool partly;
  };
  const Case cases[] = {
      {"2,500 images in a small box: the box, then its quarters",
       box(num(40.0), num(116.0), num(40.005), num(116.005)),
       2500,
       0.005,
       {40.0, 116.0},
       5,
       false},
      {"a large box: its sub-box of 600 asked again in quarters",
       box(num(40.0), num(116.0), num(40.1), num(116.1)),
       600,
       0.05,
       {40.0, 116.0},
       4 + 4,
       false},
      {"2,100 images within 3 m: quartered down to 10 m, then kept as listed",
       box(num(40.0), num(116.0), num(40.005), num(116.005)),
       2100,
       0.00003,
       {40.0021, 116.0021},
       40,
       true},
  };
  FakeProvider fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario s;
    const int side = static_cast<int>(std::ceil(std::sqrt(c.images)));
    for (int k = 0; k < c.images; ++k)
      s.mapillary.push_back({c.from.first + (k / side + 0.5) * c.spread / side,
                             c.from.second + (k % side + 0.5) * c.spread / side,
                             {{"id", std::to_string(k)}}});
    fake.set_scenario(s);
    fake.clear_requests();
    MapillarySearch search(c.bounds);
    std::set<std::string> found;
    std::size_t listed = 0;
    for (std::size_t k = 0; k < search.size(); ++k) {
      const MapillarySearch::Box& asked = search.box(k);
      for (const json& r :
           search.take(k, mapillary_query(asked.bounds, "t", asked.limit, fake.env())).fresh) {
        found.insert(r["id"].get<std::string>());
        ++listed;
      }
    }
    EXPECT_EQ(listed, found.size()) << "an image kept twice";
    EXPECT_LE(fake.requests().size(), c.requests);
    EXPECT_EQ(search.partly_listed() > 0, c.partly);
    // All of them, or at least more than one reply holds.
    if (c.partly) {
      EXPECT_GT(found.size(), 2000u);
      // The scan says so as it ends.
      ScanParams p;
      p.api_key = "t";
      RecordingSink sink;
      run_scan(sink, reference(), "mapillary", c.bounds, p, {}, fake.env());
      EXPECT_TRUE(sink.completed);
      EXPECT_EQ(sink[ScanSink::Counter::total_points], static_cast<std::int64_t>(found.size()));
      EXPECT_EQ(search.partly_listed(), 1u);
      EXPECT_EQ(sink.error,
                "Mapillary listed only part of its images in 1 place too dense to search "
                "further; the scan compared the ones it listed.");
    } else {
      EXPECT_EQ(found.size(), static_cast<std::size_t>(c.images));
    }
  }
}

// Copying and comparing a JSON value recurse once per level: a reply that
// nests a million arrays would overflow the worker's stack, so it counts as
// a failed search. Ordinary replies still read.
TEST(MapillarySearch, ReadsRepliesButNotDeeplyNestedOnes) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_TRUE(parse_mapillary_reply(R"({"data":[{"id":)" + deep + "}]}").empty());
  EXPECT_TRUE(parse_mapillary_reply(R"({"data":[{"id":"1","x":)" + deep + "}]}").empty());

  const auto records = parse_mapillary_reply(
      R"({"data":[{"id":"1","computed_geometry":{"coordinates":[2.5,48.5]}},{"id":"2"}]})");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "1");
  EXPECT_EQ(records[1]["id"], "2");
}

class MapillaryRun : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }

  json image(const char* id, double lat, double lng, const char* photo) {
    return {{"id", id},
            {"thumb_1024_url", fake.url(std::string("/photos/") + photo)},
            {"computed_geometry", {{"type", "Point"}, {"coordinates", {lng, lat}}}},
            {"compass_angle", 0.25}};
  }

  void serve(std::vector<json> records) {
    FakeScenario s = photo_scenario();
    for (auto& r : records) s.mapillary.push_back({1.005, 2.005, std::move(r)});
    fake.set_scenario(s);
  }

  RecordingSink run(ScanParams p = mapillary_params()) {
    RecordingSink sink;
    run_scan(sink, reference(), "mapillary", bounds, p, {}, fake.env());
    return sink;
  }

  FakeProvider fake;
  SearchBounds bounds = box(num(1.0), num(2.0), num(1.01), num(2.01));
};

TEST_F(MapillaryRun, ComparesEachImageAndRecordsMatches) {
  json full = image("1001", 39.90721, 116.39135, "match");
  full["compass_angle"] = 123.25;  // a tie: rounds to even
  json fallback = image("1002", 1, 2, "other");
  fallback["thumb_1024_url"] = nullptr;
  fallback["thumb_256_url"] = fake.url("/photos/other");
  json no_thumbs = {{"id", "1003"}, {"thumb_1024_url", ""}};
  json missing = image("1004", 1, 2, "absent");
  json bare = {{"id", 1005}, {"thumb_256_url", fake.url("/photos/match")}};
  serve({full, fallback, no_thumbs, missing, bare});

  RecordingSink sink = run();

  EXPECT_EQ(sink.outline(),
            (std::vector<std::string>{"phase searching", "total_points=0", "total_points=5",
                                      "phase comparing", "phase done", "completed"}));
  EXPECT_EQ(sink[C::scanned], 5);
  EXPECT_EQ(sink[C::images_fetched], 4);   // not the one without thumbnails
  EXPECT_EQ(sink[C::images_compared], 3);  // not the failed download
  EXPECT_EQ(sink.error, std::nullopt);
  const std::string match = score_fields("match");
  EXPECT_EQ(
      sink.result_texts(),
      (std::vector<std::string>{
          "{\"gmaps\":\"https://www.google.com/maps/@39.90721,116.39135,18z\",\"heading\":123.2,"
          "\"image_id\":\"1001\",\"lat\":39.90721,\"lng\":116.39135,\"phase\":\"mapillary\"," +
              match + ",\"sv_url\":\"https://www.mapillary.com/app/?focus=photo&pKey=1001\"}",
          "{\"gmaps\":\"https://www.google.com/maps/@0,0,18z\",\"heading\":0,"
          "\"image_id\":\"1005\",\"lat\":0,\"lng\":0,\"phase\":\"mapillary\"," +
              match + ",\"sv_url\":\"https://www.mapillary.com/app/?focus=photo&pKey=1005\"}"}));
  // The search, then one download per thumbnail URL, in list order.
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"/photos/match", "/photos/other", "/photos/absent",
                                      "/photos/match"}));
}

TEST_F(MapillaryRun, EndsAsEachOutcomeRequires) {
  struct Case {
    const char* name;
    std::function<void(ScanParams&, RecordingSink&)> setup;
    std::vector<json> records;
    std::vector<std::string> outline;
    std::int64_t scanned;
    std::size_t results;
  };
  const std::string notice = "notice No Mapillary images found in this area.";
  const std::vector<json> two_matches = {image("a", 1, 2, "match"), image("b", 1, 2, "match")};
  const std::vector<std::string> done = {"phase searching", "total_points=0", "total_points=2",
                                         "phase comparing", "phase done",     "completed"};
  const std::vector<std::string> nothing = {"phase searching", "total_points=0", "phase done",
                                            "completed", notice};
  // clang-format off
  const Case cases[] = {
      {"no images", nullptr, {}, nothing, 0, 0},
      // The provider refuses an empty token, and the scan says so.
      {"empty token", [](ScanParams& p, RecordingSink&) { p.api_key = ""; },
       two_matches, {"phase searching", "total_points=0", "error Mapillary refused the access token: Invalid OAuth "
                     "access token - Cannot parse access token.", "phase error"}, 0, 0},
      {"max_results 0", [](ScanParams& p, RecordingSink&) { p.max_results = whole(0); },
       two_matches, done, 0, 0},
      {"max_results 1", [](ScanParams& p, RecordingSink&) { p.max_results = whole(1); },
       two_matches, done, 1, 1},
      {"max_results 1.5", [](ScanParams& p, RecordingSink&) { p.max_results = num(1.5); },
       two_matches, done, 2, 2},
      // The search in hand is abandoned: nothing found, and no notice saying so.
      {"cancel during the search",
       [](ScanParams&, RecordingSink& s) { s.on_event = cancel_after("phase searching"); },
       two_matches, {"phase searching", "total_points=0", "phase done", "completed"}, 0, 0},
      {"cancel after the first image",
       [](ScanParams&, RecordingSink& s) { s.on_event = cancel_after("result"); },
       two_matches, done, 1, 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.records);
    ScanParams p = mapillary_params();
    RecordingSink sink;
    if (c.setup) c.setup(p, sink);
    run_scan(sink, reference(), "mapillary", bounds, p, {}, fake.env());
    EXPECT_EQ(sink.outline(), c.outline);
    EXPECT_EQ(sink[C::scanned], c.scanned);
    EXPECT_EQ(sink.results.size(), c.results);
    EXPECT_EQ(sink.completed, c.outline.back() != "phase error");
  }
}

TEST_F(MapillaryRun, MalformedImageRecordsEndTheScanWithAnError) {
  const std::pair<json, std::string> cases[] = {
      {{{"coordinates", {"116.4", "39.9"}}},
       "Malformed Mapillary image record: coordinates are not [longitude, latitude] numbers"},
      {{{"coordinates", {116.4}}},
       "Malformed Mapillary image record: coordinates are not [longitude, latitude] numbers"},
      {"POINT(1 2)", "Malformed Mapillary image record: computed_geometry is not an object"},
  };
  for (const auto& [geometry, message] : cases) {
    SCOPED_TRACE(message);
    json rec = image("x", 1, 2, "match");
    rec["computed_geometry"] = geometry;
    serve({rec});
    RecordingSink sink = run();
    EXPECT_EQ(sink.outline(),
              (std::vector<std::string>{"phase searching", "total_points=0", "total_points=1",
                                        "phase comparing", "error " + message, "phase error"}));
    EXPECT_FALSE(sink.completed);
    EXPECT_EQ(sink[C::images_compared], 1);
  }

  // A split search needs every record's id to drop repeats.
  FakeScenario s = photo_scenario();
  s.mapillary = {{10.01, 20.01, {{"thumb_256_url", "x"}}}};
  fake.set_scenario(s);
  RecordingSink sink;
  run_scan(sink, reference(), "mapillary", box(num(10.0), num(20.0), num(10.2), num(20.1)),
           mapillary_params(), {}, fake.env());
  EXPECT_EQ(sink.outline(), (std::vector<std::string>{
                                "phase searching", "total_points=0",
                                "error Malformed Mapillary image record: no id", "phase error"}));
}

// A search the provider does not answer is asked again, the whole scan
// resting on it, until the failures in a row show an outage.
TEST_F(MapillaryRun, ASearchThatKeepsTimingOutStopsTheScan) {
  FakeScenario s = photo_scenario();
  s.mapillary = {{1.005, 2.005, image("a", 1, 2, "match")}};
  s.intercept = [this](const Request& req, Response& res) {
    if (req.path != "/images") return false;
    fake.hold(std::chrono::milliseconds(3000));
    res.set_content("{}", "application/json");
    return true;
  };
  fake.set_scenario(s);
  RecordingSink sink;
  run_scan(sink, reference(), "mapillary", bounds, mapillary_params(), {},
           fake.env(0.01));  // 0.3 s
  EXPECT_EQ(sink.error,
            "Mapillary is not answering (timed out, 6 requests in a row). Resume the scan once "
            "it is back; it asks again for what it missed.");
  EXPECT_TRUE(sink.halted);
  EXPECT_FALSE(sink.completed);
  // The first time-out is asked again twice before it counts; then each
  // counts, up to six in a row.
  EXPECT_EQ(fake.requests().size(), 8u);
}

}  // namespace
}  // namespace quillmer::testing

namespace quillmer::testing {
namespace {

// Thumbnail addresses are signed and expire (403 or 410): the image's
// record is asked for again, once, and its fresh address fetched. A fresh
// address that fails too is no image, not a refused token.
TEST_F(MapillaryRun, AnExpiredThumbnailAddressIsAskedForAfresh) {
  struct Case {
    const char* name;
    int stale_status;
    bool fresh_works;
    std::size_t results;
  };
  for (const Case& c : {Case{"403, then a fresh address", 403, true, 1},
                        Case{"410, then a fresh address", 410, true, 1},
                        Case{"403, and the fresh one fails too", 403, false, 0}}) {
    SCOPED_TRACE(c.name);
    FakeScenario s = photo_scenario();
    json rec = image("77", 1.005, 2.005, "match");
    rec["thumb_1024_url"] = fake.url("/photos/match?sig=old");
    s.mapillary.push_back({1.005, 2.005, rec});
    s.intercept = [&](const Request& req, Response& res) {
      if (req.path == "/77") {
        res.set_content(
            json{{"id", "77"}, {"thumb_1024_url", fake.url("/photos/match?sig=new")}}.dump(),
            "application/json");
        return true;
      }
      if (req.path != "/photos/match") return false;
      if (req.get_param_value("sig") == "new" && c.fresh_works) return false;
      res.status = c.stale_status;
      res.set_content("expired", "text/plain");
      return true;
    };
    fake.set_scenario(s);
    fake.clear_requests();
    RecordingSink sink = run();
    EXPECT_TRUE(sink.completed);
    EXPECT_FALSE(sink.halted);
    EXPECT_EQ(sink.results.size(), c.results);
    EXPECT_EQ(sink[C::images_fetched], 1);
    const auto asked = fake.requests();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[1], "/photos/match?sig=old");
    EXPECT_EQ(asked[2].rfind("/77?access_token=MLY", 0), 0u) << asked[2];
    EXPECT_NE(asked[2].find("fields=thumb_1024_url,thumb_256_url"), std::string::npos);
    EXPECT_EQ(asked[3], "/photos/match?sig=new");
  }
}

}  // namespace
}  // namespace quillmer::testing
