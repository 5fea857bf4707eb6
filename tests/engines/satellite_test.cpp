/*
 * Runs satellite scans against a fake tile provider and compares what they asked for, and in what
 * order, with the events, counters and results they recorded. A test says which tile shows which
 * photo, runs the scan over a small box, then reads the provider's request log and the recording
 * sink. The tile tests share one fixture, whose provider lives through a whole test, so its
 * scenario and log must be renewed between cases. Tile addresses per source are checked apart from
 * this, without running a scan.
 */
#include <gtest/gtest.h>

#include "engines/modes.h"
#include "engines/providers.h"
#include "geo/geo.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using C = ScanSink::Counter;

// With the default zooms one near-hit opens 4^(18-14) = 256 fine tiles, so tests that let the fine
// pass run choose a nearer fine zoom.
TileRun satellite_params(int coarse = 14, int fine = 18) {
  TileRun p;
  p.threshold = kThreshold;
  p.rate_limit = whole(0);
  p.source = "esri";
  p.coarse_zoom = coarse;
  p.fine_zoom = fine;
  return p;
}

// Takes x before y, but the path has the row first: esri(14, 8296, 5636) ends in /14/5636/8296.
// The host is left out because the request log is compared by path and query.
std::string esri(std::int64_t z, std::int64_t x, std::int64_t y) {
  return "/ArcGIS/rest/services/World_Imagery/MapServer/tile/" + std::to_string(z) + "/" +
         std::to_string(y) + "/" + std::to_string(x) + "?blankTile=false";
}

// Leaves the JSON object open, so the caller must append the phase, the score fields and the
// closing brace. Adding 0.5 to the column and row gives the tile's centre instead of its corner.
// The link's zoom is separate from z because a coarse hit is expected to link at the run's fine
// zoom.
std::string centre_fields(std::int64_t x, std::int64_t y, int z, std::int64_t link_zoom) {
  const auto [lat, lng] = tile_position(x + 0.5, y + 0.5, z);
  return "{\"gmaps\":\"https://www.google.com/maps/@" + number_text(lat) + "," + number_text(lng) +
         "," + std::to_string(link_zoom) + "z\",\"lat\":" + number_text(lat) +
         ",\"lng\":" + number_text(lng);
}

// Source names match by exact case: "Google" gets the esri address, as the fallback does, while
// "google" gets its own.
TEST(SatelliteTiles, PathPerSource) {
  EngineEnv env;
  env.hosts.esri_tiles = "esri.test";
  env.hosts.sentinel_tiles = "eox.test";
  env.hosts.google_tiles = "kh.test";
  const std::pair<const char*, const char*> cases[] = {
      {"esri",
       "https://esri.test/ArcGIS/rest/services/World_Imagery/MapServer/tile/14/5635/8295"
       "?blankTile=false"},
      {"sentinel",
       "https://eox.test/wmts/1.0.0/s2cloudless-2021_3857/default/GoogleMapsCompatible/14/5635/"
       "8295.jpg"},
      {"google", "https://kh.test/kh/v=984&x=8295&y=5635&z=14"},
      {"Google",
       "https://esri.test/ArcGIS/rest/services/World_Imagery/MapServer/tile/14/5635/8295"
       "?blankTile=false"},
      {"",
       "https://esri.test/ArcGIS/rest/services/World_Imagery/MapServer/tile/14/5635/8295"
       "?blankTile=false"},
  };
  for (const auto& [source, url] : cases)
    EXPECT_EQ(tile_url(source, 8295, 5635, 14, env), url) << source;
}

class SatelliteRun : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }

  // Keys are (zoom, x, y). Clearing the log last makes the next comparison see only the requests
  // of the run that follows.
  void serve(std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::string> tiles) {
    FakeScenario s = photo_scenario();
    s.tiles = std::move(tiles);
    fake.set_scenario(s);
    fake.clear_requests();
  }

  // The same TileRun goes in twice, once as the scan's parameters and once as the sweep's.
  RecordingSink run(const SearchBounds& b, const TileRun& p) {
    RecordingSink sink;
    run_scan(sink, reference(), "satellite", b, p, p, fake.env());
    return sink;
  }

  FakeProvider fake;
  // Inside tile (8296, 5636) at zoom 14.
  const SearchBounds one_tile = box(num(48.8575), num(2.296), num(48.8575), num(2.296));
};

TEST_F(SatelliteRun, CoversTheBoxColumnByColumn) {
  serve({{{14, 8296, 5636}, "match"}});
  TileRun p = satellite_params();
  p.max_results = whole(1);  // reached in the coarse pass, which goes on regardless
  const SearchBounds paris = box(num(48.85), num(2.28), num(48.87), num(2.31));

  RecordingSink sink = run(paris, p);

  std::vector<std::string> expected;
  // The comparison is exact, so the order counts: x is the outer loop, and rows run from north to
  // south within a column.
  for (std::int64_t x = 8295; x <= 8297; ++x)
    for (std::int64_t y = 5635; y <= 5637; ++y) expected.push_back(esri(14, x, y));
  EXPECT_EQ(fake.requests(), expected);
  // The fine pass is announced with its 256 tiles, yet none is scanned, since the coarse match has
  // already filled max_results.
  EXPECT_EQ(sink.outline(),
            (std::vector<std::string>{"phase coarse", "total_points=9", "phase fine",
                                      "total_fine_points=256", "phase done", "completed"}));
  EXPECT_EQ(sink[C::scanned], 9);
  EXPECT_EQ(sink[C::images_fetched], 9);
  EXPECT_EQ(sink[C::fine_scanned], 0);
  // The digits are written out instead of built with centre_fields, so this also checks
  // tile_position and the number format, which that helper takes on trust.
  EXPECT_EQ(sink.result_texts(),
            (std::vector<std::string>{
                "{\"gmaps\":\"https://www.google.com/maps/@48.85748700264548,2.296142578125,18z\","
                "\"lat\":48.85748700264548,\"lng\":2.296142578125,\"phase\":\"coarse\"," +
                score_fields("match") + "}"}));

  // Swapped bounds give the same tiles.
  fake.clear_requests();
  run(box(num(48.87), num(2.31), num(48.85), num(2.28)), p);
  EXPECT_EQ(fake.requests(), expected);
}

// A child's column and row are the parent's doubled, plus 0 or 1: tile (8296, 5636) at zoom 14
// gives columns 16592 and 16593, rows 11272 and 11273 at zoom 15. A near photo is refined but not
// reported itself. At equal zooms the only child is the tile itself, so it is fetched and reported
// once per phase.
TEST_F(SatelliteRun, RefinesNearHitsAtTheFineZoom) {
  struct Case {
    const char* name;
    int fine_zoom;
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::string> tiles;
    Number max_results;
    // In the order sent; when max_results is reached, the remaining children must not appear here.
    std::vector<std::string> requests;
    std::vector<std::string> results;
  };
  const std::string match = score_fields("match");
  // clang-format off
  const Case cases[] = {
      {"a near-hit's four children, one matching", 15,
       {{{14, 8296, 5636}, "near"}, {{15, 16593, 11272}, "match"}}, whole(200),
       {esri(14, 8296, 5636), esri(15, 16592, 11272), esri(15, 16592, 11273),
        esri(15, 16593, 11272), esri(15, 16593, 11273)},
       {centre_fields(16593, 11272, 15, 15) + ",\"phase\":\"fine\"," + match + "}"}},
      {"max_results stops the fine pass", 15,
       {{{14, 8296, 5636}, "near"}, {{15, 16592, 11272}, "match"}, {{15, 16593, 11272}, "match"}},
       whole(1),
       {esri(14, 8296, 5636), esri(15, 16592, 11272)},
       {centre_fields(16592, 11272, 15, 15) + ",\"phase\":\"fine\"," + match + "}"}},
      {"equal zooms: the tile again, matching twice", 14,
       {{{14, 8296, 5636}, "match"}}, whole(200),
       {esri(14, 8296, 5636), esri(14, 8296, 5636)},
       {centre_fields(8296, 5636, 14, 14) + ",\"phase\":\"coarse\"," + match + "}",
        centre_fields(8296, 5636, 14, 14) + ",\"phase\":\"fine\"," + match + "}"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.tiles);
    TileRun p = satellite_params(14, c.fine_zoom);
    p.max_results = c.max_results;
    RecordingSink sink = run(one_tile, p);
    EXPECT_EQ(fake.requests(), c.requests);
    EXPECT_EQ(sink.result_texts(), c.results);
    EXPECT_EQ(sink[C::images_fetched], static_cast<std::int64_t>(c.requests.size()));
    EXPECT_TRUE(sink.completed);
  }
}

// A cancel before the first tile leaves the scan without a final phase, whereas one raised by the
// last coarse result still ends it as done. A fine zoom below the coarse one is an error only once
// a near-hit needs refining. The size limit is tested before any fine tile is fetched: zoom 24
// means 4^10 = 1048576 tiles for one near-hit, over 1000000. Latitude -90 has no finite Mercator
// row, so that scan fails before it can count its tiles.
TEST_F(SatelliteRun, EndsEachWayItsPassesAllow) {
  struct Case {
    const char* name;
    SearchBounds bounds;
    const char* photo;  // of the tile holding one_tile
    // May be null; otherwise it changes the parameters or the sink before the scan starts.
    std::function<void(TileRun&, RecordingSink&)> setup;
    std::vector<std::string> outline;
  };
  const std::vector<std::string> coarse_only = {"phase coarse", "total_points=1", "phase done",
                                                "completed"};
  // clang-format off
  const Case cases[] = {
      {"nothing close: no fine pass", one_tile, "other", nullptr, coarse_only},
      {"cancel before the first tile", one_tile, "match",
       [](TileRun&, RecordingSink& s) { s.cancelled = true; },
       {"phase coarse", "total_points=1"}},
      {"cancel between the passes", one_tile, "match",
       [](TileRun&, RecordingSink& s) { s.on_event = cancel_after("result"); }, coarse_only},
      {"a bound at latitude -90", box(whole(-90), whole(0), whole(-89), whole(1)), "match", nullptr,
       {"phase coarse", "error math domain error", "phase error"}},
      {"fine zoom below coarse, no near-hits", one_tile, "other",
       [](TileRun& p, RecordingSink&) { p.fine_zoom = 13; }, coarse_only},
      {"fine zoom below coarse with a near-hit", one_tile, "near",
       [](TileRun& p, RecordingSink&) { p.fine_zoom = 13; },
       {"phase coarse", "total_points=1", "phase fine",
        "error Fine zoom 13 is below coarse zoom 14", "phase error"}},
      {"a fine pass past the limit", one_tile, "near",
       [](TileRun& p, RecordingSink&) { p.fine_zoom = 24; },
       {"phase coarse", "total_points=1", "phase fine",
        "error Fine pass too large: 1048576 tiles (limit 1000000)", "phase error"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{{14, 8296, 5636}, c.photo}});
    TileRun p = satellite_params();
    RecordingSink sink;
    if (c.setup) c.setup(p, sink);
    // Called directly because run() makes its own sink, which would lose the cancel flag or event
    // hook that setup placed on this one.
    run_scan(sink, reference(), "satellite", c.bounds, p, p, fake.env());
    EXPECT_EQ(sink.outline(), c.outline);
    EXPECT_EQ(sink[C::fine_scanned], 0);
  }
}

}  // namespace
}  // namespace quillmer::testing
