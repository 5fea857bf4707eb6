/*
 * Runs Street View scans against a fake provider and checks the exact requests, counters, result
 * texts and final phase. A fixture test builds a FakeScenario, gives it to the fixture's
 * FakeProvider and calls run, which passes the provider's environment to run_scan and returns the
 * sink that recorded the outcome. Expected requests are rebuilt as text in the order the scan must
 * send them, so a changed order of lookups and image fetches fails as surely as a changed URL. One
 * further test calls the metadata parser directly, without a scan.
 */
#include <gtest/gtest.h>

#include "engines/modes.h"
#include "engines/providers.h"
#include "geo/geo.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using nlohmann::json;
using C = ScanSink::Counter;

// The first list holds the coarse headings and the second the fine ones, so a new panorama costs 4
// views in the coarse pass and 8 in the fine pass. The key must stay equal to the one spelled out
// in the two URL builders below.
PointRun google_params() {
  return point_params("AIza-key", {0, 90, 180, 270}, {0, 45, 90, 135, 180, 225, 270, 315});
}

// number_text keeps a number's form: the integer 40 gives "40" but the real 40.0 gives "40.0".
// Callers must pass the form the scan itself holds, or the texts differ.
std::string metadata_url(Number lat, Number lng) {
  return "/maps/api/streetview/metadata?location=" + number_text(lat) + "," + number_text(lng) +
         "&key=AIza-key";
}

// Takes the location as ready text because a view is asked for at the panorama's own position,
// which can differ from the looked-up point: asking at 39.9072,116.3913 leads to views at
// 39.90721,116.39135.
std::string view_url(const std::string& location, int heading) {
  return "/maps/api/streetview?size=640x640&location=" + location +
         "&heading=" + std::to_string(heading) +
         "&fov=90&pitch=0&return_error_code=true&key=AIza-key";
}

class StreetViewRun : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }

  // The same parameters go to run_scan for both of its parameter arguments. The sink comes back by
  // value once the scan has ended, so a test reads finished counters.
  RecordingSink run(const SearchBounds& b, const PointRun& p = google_params(),
                    double timeout_scale = 1) {
    RecordingSink sink;
    run_scan(sink, reference(), "google", b, p, p, fake.env(timeout_scale));
    return sink;
  }

  // GoogleTest builds a new fixture for each test, so recorded requests do not leak between tests;
  // several scans within one test do share them.
  FakeProvider fake;
};

// One coarse point finds the panorama at 39.90721, 116.39135 whose view at
// heading 90 is the reference; the fine pass round it finds a second one.
TEST_F(StreetViewRun, SweepsCoarseThenFineRoundTheMatch) {
  const double plat = 39.90721, plng = 116.39135;
  // Radius 10 at spacing 10 gives offsets of -10, 0 and 10 m on both axes: nine points, row by row
  // from the south-west corner, with the centre at index 4.
  const std::vector<GeoPoint> cands = fine_points(plat, plng, 10, 10);
  ASSERT_EQ(cands.size(), 9u);
  const GeoPoint north = cands[7];  // the middle of the northern row
  FakeScenario s = photo_scenario();
  s.panoramas = {panorama_at(plat, plng, 6, {{90, "match"}}),
                 panorama_at(north.lat.value(), north.lng.value(), 3, {{45, "match"}})};
  fake.set_scenario(s);

  RecordingSink sink = run(box(num(39.9072), num(116.3913), num(39.9072), num(116.3913)));

  EXPECT_EQ(sink.outline(),
            (std::vector<std::string>{"phase coarse", "total_points=1", "phase fine",
                                      "total_fine_points=8", "phase done", "completed"}));
  EXPECT_EQ(sink[C::scanned], 1);
  EXPECT_EQ(sink[C::fine_scanned], 8);
  // Seven of the eight fine lookups lead to no views, yet this counter stays at 0: such fine
  // lookups are not added to it.
  EXPECT_EQ(sink[C::no_coverage], 0);
  // Four coarse headings at the first panorama, then eight fine headings at the second.
  EXPECT_EQ(sink[C::images_fetched], 4 + 8);
  // Views are fetched and scored here, but a Street View scan does not report them through this
  // counter.
  EXPECT_EQ(sink[C::images_compared], 0);

  const std::string pano = "39.90721,116.39135";
  std::vector<std::string> expected = {metadata_url(num(39.9072), num(116.3913))};
  for (int h : {0, 90, 180, 270}) expected.push_back(view_url(pano, h));
  // Every fine candidate but the centre, whose key is the panorama's own.
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (i == 4) continue;
    // The views of a newly found panorama are fetched before the next candidate is looked up, so
    // they stand in the middle of the lookups rather than after them.
    expected.push_back(metadata_url(cands[i].lat, cands[i].lng));
    if (i == 7)
      for (int h : {0, 45, 90, 135, 180, 225, 270, 315})
        expected.push_back(view_url(number_text(north.lat) + "," + number_text(north.lng), h));
  }
  EXPECT_EQ(fake.requests(), expected);

  const std::string match = score_fields("match");
  const std::string at = number_text(north.lat) + "," + number_text(north.lng);
  // One result per panorama, with the heading whose view matched: 90 in the coarse pass, 45 in the
  // fine pass. The comparison is on serialized text, so the order of the keys and the form of each
  // number count too.
  EXPECT_EQ(
      sink.result_texts(),
      (std::vector<std::string>{
          "{\"heading\":90,\"lat\":39.90721,\"lng\":116.39135,\"phase\":\"coarse\"," + match +
              ",\"sv_url\":\"https://www.google.com/maps/@39.90721,116.39135,3a,75y,90h,90t\"}",
          "{\"heading\":45,\"lat\":" + number_text(north.lat) +
              ",\"lng\":" + number_text(north.lng) + ",\"phase\":\"fine\"," + match +
              ",\"sv_url\":\"https://www.google.com/maps/@" + at + ",3a,75y,45h,90t\"}"}));
}

// Each row fixes one kind of metadata answer and the full outcome it must give. The rows also keep
// apart a point without coverage, which is counted and passed over, and an unusable coordinate,
// which ends the scan with an error.
TEST_F(StreetViewRun, HandlesEachLookupAnswer) {
  struct Case {
    const char* name;
    SearchBounds bounds;
    std::function<void(FakeScenario&)> scene;
    // May be empty, in which case the row runs with google_params unchanged; scene is called for
    // every row.
    std::function<void(PointRun&)> params;
    std::vector<std::string> requests;
    std::int64_t scanned, no_coverage, fetched;
    std::vector<std::string> results;
    // Without a value the scan must end in phase "done"; with one it must end in "error" with
    // exactly this text.
    std::optional<std::string> error;
  };
  // Whole numbers, so that the lookup asks for "40,116" and not "40.0,116.0".
  const auto one_point = box(whole(40), whole(116), whole(40), whole(116));
  // Two grid points 100 m apart, both within reach of one panorama.
  const auto two_points = box(num(40.0), num(116.0), num(40.0), num(116.0016));
  // The spacing must equal the coarse_spacing set in the row that uses these points. At latitude
  // 40 the box is about 136 m wide, so one step of 100 m fits and a second does not.
  const std::vector<GeoPoint> two = grid_points(two_points, 100);
  ASSERT_EQ(two.size(), 2u);
  // clang-format off
  const Case cases[] = {
      {"not covered", one_point, [](FakeScenario&) {}, nullptr,
       {metadata_url(whole(40), whole(116))},
       1, 1, 0, {}, std::nullopt},
      {"OK without a location: the asked point, in its own form", one_point,
       [](FakeScenario& s) {
         s.panoramas = {panorama_at(40, 116, 5, {{0, "match"}})};
         s.panoramas[0].omit_location = true;
       },
       [](PointRun& p) {
         p.coarse_headings = std::vector<Number>{whole(0)};
         // Without this the coarse match would be followed by fine lookups, which would join the
         // expected requests.
         p.fine_radius = whole(-1);  // an empty fine pass
       },
       {metadata_url(whole(40), whole(116)), view_url("40,116", 0)},
       1, 0, 1,
       {"{\"heading\":0,\"lat\":40,\"lng\":116,\"phase\":\"coarse\"," + score_fields("match") +
        ",\"sv_url\":\"https://www.google.com/maps/@40,116,3a,75y,0h,90t\"}"},
       std::nullopt},
      {"one panorama for two points: the second costs its lookup only", two_points,
       [](FakeScenario& s) { s.panoramas = {panorama_at(40.0, 116.0008, 100, {})}; },
       [](PointRun& p) {
         p.coarse_spacing = whole(100);
         p.coarse_headings = std::vector<Number>{whole(0)};
       },
       {metadata_url(two[0].lat, two[0].lng), view_url("40.0,116.0008", 0),
        metadata_url(two[1].lat, two[1].lng)},
       2, 0, 1, {}, std::nullopt},
      {"every view failing, threshold 0: a zero result", one_point,
       [](FakeScenario& s) {
         s.panoramas = {panorama_at(40, 116, 5, {{0, "absent"}})};
         // One real and one whole coordinate: both forms must survive into the view request and
         // the result.
         s.panoramas[0].location = {{"lat", 40.5}, {"lng", 116}};
       },
       [](PointRun& p) {
         // A failed view leaves score 0 with no measures, and 0 reaches a threshold of 0, so a
         // result is still recorded. The failed fetch counts as fetched.
         p.threshold = 0;
         p.coarse_headings = std::vector<Number>{whole(0)};
         p.fine_radius = whole(-1);
       },
       {metadata_url(whole(40), whole(116)), view_url("40.5,116", 0)},
       1, 0, 1,
       {"{\"heading\":0,\"lat\":40.5,\"lng\":116,\"phase\":\"coarse\",\"score\":0,\"scores\":{},"
        "\"sv_url\":\"https://www.google.com/maps/@40.5,116,3a,75y,0h,90t\"}"},
       std::nullopt},
      {"a location that is not an object: not covered", one_point,
       [](FakeScenario& s) {
         s.panoramas = {panorama_at(40, 116, 5, {})};
         s.panoramas[0].location = "40,116";
       },
       nullptr,
       {metadata_url(whole(40), whole(116))},
       1, 1, 0, {}, std::nullopt},
      {"a coordinate that is not a number: the scan fails", one_point,
       [](FakeScenario& s) {
         s.panoramas = {panorama_at(40, 116, 5, {})};
         // The location is an object, so the point is not written off as uncovered; the text
         // "40.1" is not converted to a number but stops the scan.
         s.panoramas[0].location = {{"lat", "40.1"}, {"lng", 116}};
       },
       nullptr,
       {metadata_url(whole(40), whole(116))},
       1, 0, 0, {}, "Street View panorama location is not a number"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario s = photo_scenario();
    c.scene(s);
    fake.set_scenario(s);
    // The fake outlives each row, so requests of earlier rows would otherwise be compared with
    // this row's list.
    fake.clear_requests();
    PointRun p = google_params();
    // Calling an empty std::function throws, hence the test.
    if (c.params) c.params(p);
    RecordingSink sink = run(c.bounds, p);
    EXPECT_EQ(fake.requests(), c.requests);
    EXPECT_EQ(sink[C::scanned], c.scanned);
    EXPECT_EQ(sink[C::no_coverage], c.no_coverage);
    EXPECT_EQ(sink[C::images_fetched], c.fetched);
    EXPECT_EQ(sink.result_texts(), c.results);
    EXPECT_EQ(sink.error, c.error);
    EXPECT_EQ(sink.phase, c.error ? "error" : "done");
  }
}

// A reply that nests a million arrays would overflow the stack when its
// coordinate is copied out, so it counts as unreadable: not covered.
TEST(StreetViewMetadata, ReadsRepliesButNotDeeplyNestedOnes) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const PanoramaLookup refused = parse_streetview_metadata(
      R"({"status":"OK","location":{"lat":)" + deep + "}}", num(40.5), whole(116));
  // A refused reply still carries the asked point as its position.
  EXPECT_FALSE(refused.covered);
  EXPECT_EQ(refused.lat, json(40.5));
  EXPECT_EQ(refused.lng, json(116));

  const PanoramaLookup found = parse_streetview_metadata(
      R"({"status":"OK","location":{"lat":39.90721,"lng":[[1]]}})", num(40.5), whole(116));
  EXPECT_TRUE(found.covered);
  EXPECT_EQ(found.lat, json(39.90721));
  // Shallow nesting passes through unchanged: the parser does not insist that a coordinate is a
  // number.
  EXPECT_EQ(found.lng, json::parse("[[1]]"));
}

TEST_F(StreetViewRun, ALookupThatTimesOutIsNotCovered) {
  FakeScenario s = photo_scenario();
  s.panoramas = {panorama_at(40, 116, 5, {})};
  // The reply is held for 3000 ms against a limit of 0.2 s. Read in time, an OK without a location
  // would count as covered at the asked point, so the count of 1 below can only come from the
  // timeout.
  s.intercept = [this](const Request&, Response& res) {
    fake.hold(std::chrono::milliseconds(3000));
    res.set_content(R"({"status":"OK"})", "application/json");
    return true;
  };
  fake.set_scenario(s);
  RecordingSink sink = run(box(whole(40), whole(116), whole(40), whole(116)), google_params(),
                           0.02);  // 0.2 s
  EXPECT_EQ(sink[C::no_coverage], 1);
  // A timeout costs one point its coverage but does not fail the scan.
  EXPECT_TRUE(sink.completed);
}

}  // namespace
}  // namespace quillmer::testing
