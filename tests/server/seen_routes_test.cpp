// The candidates a scan scored, from the store: the seen route's pages and
// the GeoJSON export of them all.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "scans/registry.h"
#include "scans/scan_record.h"
#include "server/seen.h"
#include "server/service.h"
#include "store/scan_store.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;

class SeenRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.base_dir = testing::make_temp_dir();
    config_.store = store::ScanStore::open(config_.base_dir / "scans.db").store;
    add_scan_routes(served_.app(), config_, scans_);
    add_export_routes(served_.app(), scans_, config_.store);
    ASSERT_TRUE(served_.serve());
  }
  void TearDown() override { fs::remove_all(config_.base_dir); }

  std::shared_ptr<ScanRecord> start() {
    auto record = scans_.new_scan("satellite");
    record->keep_in(config_.store);
    return record;
  }

  nlohmann::json get_json(const std::string& path, int status = 200) {
    auto res = served_.client(10).Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  ServiceConfig config_;
  Registry scans_;
  testing::ServedApp served_;
};

// Candidate k: every seventh a tile at zoom 15 over Paris, the others points
// spread over a degree, scores rising with k.
SeenCandidate candidate(int k) {
  SeenCandidate c;
  if (k % 7 == 0) {
    c.tile = SeenCandidate::Tile{15, 16590 + k % 50, 11270 + k % 40};
  } else {
    c.lat = 48.5 + (k % 1000) * 0.001;
    c.lng = 2.0 + (k / 1000) * 0.01;
  }
  c.score = (k % 1000) / 1000.0;
  return c;
}

TEST_F(SeenRoutesTest, PagesFollowedByNextMakeTheWholeList) {
  constexpr int kCount = 2 * kSeenPage + 345;
  auto record = start();
  for (int k = 0; k < kCount; ++k) record->see(candidate(k));
  // Written before the scan ends, but not all yet: not complete.
  record->checkpoint("coarse", 1);
  const nlohmann::json running =
      get_json("/scans/" + record->id() + "/seen?since=" + std::to_string(kCount - 1));
  EXPECT_EQ(running["complete"], false);
  record->finish();
  record->ended();

  std::vector<store::SeenEntry> whole = config_.store->seen(record->id(), 0, kCount + 1);
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(kCount));
  std::string expected;
  for (const auto& e : whole) {
    expected += expected.empty() ? "" : ",";
    append_seen_entry(expected, e);
  }

  std::string joined;
  std::int64_t since = 0;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 4);
    const nlohmann::json page =
        get_json("/scans/" + record->id() + "/seen?since=" + std::to_string(since));
    ASSERT_TRUE(page["seen"].is_array());
    EXPECT_LE(page["seen"].size(), static_cast<std::size_t>(kSeenPage));
    EXPECT_EQ(page["total"], kCount);
    for (const auto& e : page["seen"]) joined += (joined.empty() ? "" : ",") + e.dump();
    EXPECT_EQ(page["next"], since + static_cast<std::int64_t>(page["seen"].size()));
    since = page["next"].get<std::int64_t>();
    if (page["complete"] == true) break;
  }
  EXPECT_EQ(since, kCount);
  EXPECT_EQ(joined, expected);

  // Where a page starts, and what is refused.
  struct Case {
    std::string since;
    std::size_t size;
    std::int64_t next;
    bool complete;
  };
  const Case cases[] = {
      {"0", kSeenPage, kSeenPage, false}, {"345", kSeenPage, 345 + kSeenPage, false},
      {"12345", 8000, kCount, true},      {"20345", 0, kCount, true},
      {"20344", 1, kCount, true},         {"99999999999999999999999", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    const nlohmann::json page = get_json("/scans/" + record->id() + "/seen?since=" + c.since);
    EXPECT_EQ(page["seen"].size(), c.size);
    if (c.next) {
      EXPECT_EQ(page["next"], c.next);
    }
    EXPECT_EQ(page["complete"], c.complete);
    if (c.size) {
      EXPECT_EQ(page["seen"][0].dump(),
                nlohmann::json::parse("[" + expected + "]").at(std::stoul(c.since)).dump());
    }
  }
  for (const char* bad : {"", "-1", "1.5", "+3", "abc", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get_json("/scans/" + record->id() + "/seen?since=" + bad, 400),
              nlohmann::json({{"error", "Bad parameter: since"}}));
  }
  EXPECT_EQ(get_json("/scans/nosuchscan/seen", 404), nlohmann::json({{"error", "Not found"}}));
}

TEST_F(SeenRoutesTest, PointsAndTilesAreWrittenWithTheirPlaceAndScore) {
  auto record = start();
  SeenCandidate point, tile;
  point.lat = -33.8567844;
  point.lng = 151.2152967;
  point.score = 0.7154;
  tile.tile = SeenCandidate::Tile{1, 1, 0};  // the north-east quarter of the world
  tile.score = 0.5;
  record->see(point);
  record->see(tile);
  record->ended();

  const nlohmann::json page = get_json("/scans/" + record->id() + "/seen");
  EXPECT_EQ(page["seen"].dump(), "[[-33.856784,151.215297,71.5],[0,0,85.051129,180,50]]");
  EXPECT_EQ(page["complete"], true);

  const nlohmann::json doc = get_json("/export/" + record->id() + "?format=geojson&seen=1");
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"type":"FeatureCollection","features":[
      {"type":"Feature","geometry":{"type":"Point","coordinates":[151.215297,-33.856784]},
       "properties":{"score":71.5}},
      {"type":"Feature","geometry":{"type":"Polygon",
       "coordinates":[[[0,0],[180,0],[180,85.051129],[0,85.051129],[0,0]]]},
       "properties":{"score":50,"zoom":1,"x":1,"y":0}}]})"));
}

TEST_F(SeenRoutesTest, ExportOfEveryScoredCandidate) {
  auto record = start();
  constexpr int kCount = kSeenPage + 10;
  for (int k = 0; k < kCount; ++k) record->see(candidate(k));
  record->ended();

  auto res = served_.client(10).Get("/export/" + record->id() + "?format=geojson&seen=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/geo+json");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"quillmer_" + record->id() + "_seen.geojson\"");
  const nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc["features"].size(), static_cast<std::size_t>(kCount));
  for (int k : {0, 1, static_cast<int>(kSeenPage), kCount - 1}) {
    const nlohmann::json& f = doc["features"][k];
    EXPECT_EQ(f["geometry"]["type"], k % 7 == 0 ? "Polygon" : "Point") << k;
    EXPECT_DOUBLE_EQ(f["properties"]["score"].get<double>(), (k % 1000) / 10.0) << k;
  }

  // The matches' export is as it was; seen only with GeoJSON.
  EXPECT_EQ(get_json("/export/" + record->id() + "?format=geojson&seen=0")["features"].size(), 0u);
  for (const char* bad : {"?format=csv&seen=1", "?seen=1", "?format=kml&seen=1",
                          "?format=geojson&seen=yes", "?format=geojson&seen="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get_json("/export/" + record->id() + bad, 400),
              nlohmann::json({{"error", "Bad parameter: seen"}}));
  }
}

}  // namespace
}  // namespace quillmer
