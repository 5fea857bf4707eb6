#include "server/export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "scans/registry.h"
#include "server/service.h"
#include "tests/support/served_app.h"

namespace quillmer {
namespace {

Number r(double v) { return Number::real(v); }
Number i(std::int64_t v) { return Number::integer(v); }

const std::string kStreetViewLink =
    "https://www.google.com/maps/@?api=1&map_action=pano&viewpoint=45.50012,9.250031&heading=135";
const std::string kSatelliteLink = "https://www.google.com/maps/@45.49946,9.246582,18z";

MatchResult street_view_fine() {
  MatchResult m;
  m.lat = r(45.50012);
  m.lng = r(9.250031);
  m.score = r(71.3);
  m.heading = i(135);
  m.scores = {{"phash", r(84.4)}, {"ssim", r(66.2)}, {"histogram", r(79.0)}, {"template", r(55.1)}};
  m.phase = "fine";
  m.sv_url = kStreetViewLink;
  return m;
}

MatchResult satellite_coarse() {
  MatchResult m;
  m.lat = r(45.49946);
  m.lng = r(9.246582);
  m.score = r(78.9);
  m.scores = {{"phash", r(80.5)}, {"histogram", r(77.3)}};
  m.phase = "coarse";
  m.gmaps = kSatelliteLink;
  return m;
}

MatchResult mapillary_without_angle() {
  MatchResult m;
  m.lat = r(48.1);
  m.lng = i(11);
  m.score = r(60.0);
  m.heading = i(0);
  m.scores = {{"ssim", r(1e-05)}};
  m.phase = "mapillary";
  m.image_id = "4711";
  m.sv_url = "https://www.mapillary.com/app/?pKey=4711";
  m.gmaps = "https://www.google.com/maps/@48.1,11,18z";
  return m;
}

TEST(ResultsCsv, WritesEachMatchAsOneRow) {
  struct Case {
    const char* what;
    MatchResult match;
    std::string row;
  };
  MatchResult empty_viewer_link = satellite_coarse();
  empty_viewer_link.sv_url = "";
  MatchResult no_link = satellite_coarse();
  no_link.gmaps.reset();
  MatchResult odd_text = mapillary_without_angle();
  odd_text.phase = "a\"b";
  odd_text.sv_url = "line\nbreak";

  const Case cases[] = {
      {"street view, fine pass", street_view_fine(),
       "45.50012,9.250031,71.3,135,fine,84.4,66.2,79.0,55.1,\"" + kStreetViewLink + "\"\r\n"},
      {"satellite, two measures off", satellite_coarse(),
       "45.49946,9.246582,78.9,,coarse,80.5,,77.3,,\"" + kSatelliteLink + "\"\r\n"},
      {"mapillary, viewer link unquoted", mapillary_without_angle(),
       "48.1,11,60.0,0,mapillary,,1e-05,,,https://www.mapillary.com/app/?pKey=4711\r\n"},
      {"empty viewer link falls back to gmaps", empty_viewer_link,
       "45.49946,9.246582,78.9,,coarse,80.5,,77.3,,\"" + kSatelliteLink + "\"\r\n"},
      {"no link at all", no_link, "45.49946,9.246582,78.9,,coarse,80.5,,77.3,,\r\n"},
      {"quotes doubled, line breaks quoted", odd_text,
       "48.1,11,60.0,0,\"a\"\"b\",,1e-05,,,\"line\nbreak\"\r\n"},
  };
  for (const auto& c : cases) {
    std::string row;
    append_csv_row(row, c.match);
    EXPECT_EQ(row, c.row) << c.what;
  }
}

TEST(ResultsCsv, HeaderFirstThenRowsInOrder) {
  EXPECT_EQ(results_csv(std::vector<MatchResult>{}),
            "Lat,Lng,Score,Heading,Phase,pHash,SSIM,Histogram,Template,Link\r\n");
  std::vector<MatchResult> two = {street_view_fine(), satellite_coarse()};
  std::string expected(kCsvHeader);
  append_csv_row(expected, two[0]);
  append_csv_row(expected, two[1]);
  EXPECT_EQ(results_csv(two), expected);
}

std::vector<SharedResult> shared(std::vector<MatchResult> matches) {
  std::vector<SharedResult> out;
  for (auto& m : matches) out.push_back(std::make_shared<const MatchResult>(std::move(m)));
  return out;
}

TEST(ResultsGeoJson, EachMatchAPointWithItsValuesInTheirForm) {
  MatchResult odd = mapillary_without_angle();
  odd.phase = "caf\xc3\xa9";  // beyond ASCII, escaped
  std::string text = results_geojson(shared({street_view_fine(), satellite_coarse(), odd}));
  ASSERT_EQ(text.back(), '\n');
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["type"], "FeatureCollection");
  ASSERT_EQ(doc["features"].size(), 3u);
  const auto& sv = doc["features"][0];
  EXPECT_EQ(sv["geometry"]["type"], "Point");
  EXPECT_NE(text.find("\"coordinates\":[9.250031,45.50012]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"heading\":135,"), std::string::npos) << "an integer stays one";
  EXPECT_NE(text.find("\"histogram\":79.0,"), std::string::npos) << "a double keeps its point";
  EXPECT_EQ(sv["properties"]["name"], "Match 1");
  EXPECT_EQ(sv["properties"]["pass"], "fine");
  EXPECT_EQ(sv["properties"]["link"], kStreetViewLink);
  const auto& sat = doc["features"][1]["properties"];
  EXPECT_TRUE(sat["heading"].is_null());
  EXPECT_TRUE(sat["ssim"].is_null());
  EXPECT_EQ(sat["link"], kSatelliteLink);
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  EXPECT_EQ(results_geojson({}), "{\"features\":[],\"type\":\"FeatureCollection\"}\n");
}

TEST(ResultsKml, EscapesTextAndLeavesOutMissingValues) {
  MatchResult odd = satellite_coarse();
  odd.phase = "<a&b>";
  std::string kml = results_kml(shared({street_view_fine(), odd}), "3f9a0c12");
  EXPECT_EQ(kml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  EXPECT_NE(kml.find("<name>Quillmer scan 3f9a0c12</name>"), std::string::npos);
  EXPECT_NE(kml.find("<coordinates>9.250031,45.50012</coordinates>"), std::string::npos);
  EXPECT_NE(kml.find("<Data name=\"heading\"><value>135</value></Data>"), std::string::npos);
  EXPECT_NE(kml.find("&amp;map_action=pano"), std::string::npos) << "the link's & is escaped";
  EXPECT_NE(kml.find("<value>&lt;a&amp;b&gt;</value>"), std::string::npos);
  std::size_t second = kml.find("<name>Match 2</name>");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(kml.find("\"ssim\"", second), std::string::npos);
  EXPECT_EQ(kml.find("\"heading\"", second), std::string::npos);
}

// Both files read back through GDAL, a reader that shares no code with the
// writers above: the points and their values come out as written.
TEST(ExportFiles, ReadBackByGdal) {
  if (std::system("command -v ogrinfo >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ogrinfo (gdal-bin) is missing";
  auto matches = shared({street_view_fine(), satellite_coarse()});
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillmer-export-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::filesystem::path dir = pattern;
  struct File {
    std::string name, body;
  };
  // With a region in the documents' own properties, which such readers pass over.
  const PhotoRegion region{Number::integer(0), Number::real(0.25), Number::real(0.5),
                           Number::real(0.75)};
  const File files[] = {{"m.geojson", results_geojson(matches, &region)},
                        {"m.kml", results_kml(matches, "3f9a0c12", &region)}};
  for (const auto& f : files) {
    auto path = dir / f.name;
    std::ofstream(path, std::ios::binary) << f.body;
    std::string command = "ogrinfo -ro -al -q '" + path.string() + "' 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << f.name << "\n" << out;
    SCOPED_TRACE(f.name + "\n" + out);
    EXPECT_NE(out.find("POINT (9.250031 45.50012)"), std::string::npos);
    EXPECT_NE(out.find("POINT (9.246582 45.49946)"), std::string::npos);
    // GeoJSON carries types, KML's extended data is text: the type is left open.
    auto has = [&out](const std::string& field, const std::string& value) {
      return std::regex_search(out,
                               std::regex("  " + field + " \\([A-Za-z]+\\) = " + value + "\n"));
    };
    EXPECT_TRUE(has("score", "71\\.3"));
    EXPECT_TRUE(has("histogram", "77\\.3"));
    EXPECT_TRUE(has("heading", "135"));
    EXPECT_TRUE(has("pass", "coarse"));
    EXPECT_TRUE(has("link", "https://www\\.google\\.com/maps/@45\\.49946,9\\.246582,18z"));
    EXPECT_EQ(out.find("ERROR"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

class ExportRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_export_routes(served_.app(), scans_);
    ASSERT_TRUE(served_.serve());
  }
  testing::Result get(const std::string& path) { return served_.client(5).Get(path); }

  Registry scans_;
  testing::ServedApp served_;
};

TEST_F(ExportRouteTest, AnswersTheMatchesSoFarAsAnAttachment) {
  auto record = scans_.new_scan("google");
  auto res = get("/export/" + record->id());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(kCsvHeader));
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"quillmer_" + record->id() + ".csv\"");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

  record->append_result(street_view_fine());
  record->fail("boom");
  res = get("/export/" + record->id());
  ASSERT_TRUE(res);
  std::string expected(kCsvHeader);
  append_csv_row(expected, street_view_fine());
  EXPECT_EQ(res->body, expected);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(expected.size()));
}

TEST_F(ExportRouteTest, FormatsByQuery) {
  auto record = scans_.new_scan("satellite");
  record->append_result(satellite_coarse());
  const std::string id = record->id();
  auto snap = record->snapshot();
  struct Case {
    std::string query;
    int status;
    std::string type, file, body;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"", 200, "text/csv; charset=utf-8", "quillmer_" + id + ".csv",
       results_csv(snap.results.matches())},
      {"?format=csv", 200, "text/csv; charset=utf-8", "quillmer_" + id + ".csv",
       results_csv(snap.results.matches())},
      {"?format=geojson", 200, "application/geo+json", "quillmer_" + id + ".geojson",
       results_geojson(snap.results.matches())},
      {"?format=kml", 200, "application/vnd.google-earth.kml+xml", "quillmer_" + id + ".kml",
       results_kml(snap.results.matches(), id)},
      {"?format=xlsx", 400, json, "", "{\"error\":\"Unknown format\"}\n"},
      {"?format=", 400, json, "", "{\"error\":\"Unknown format\"}\n"},
      {"?format=GeoJSON", 400, json, "", "{\"error\":\"Unknown format\"}\n"},
  };
  for (const auto& c : cases) {
    auto res = get("/export/" + id + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.query;
    EXPECT_EQ(res->body, c.body) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              c.file.empty() ? "" : "attachment; filename=\"" + c.file + "\"")
        << c.query;
  }
}

// A scan of a part of its photo names that part in the GeoJSON and KML
// documents; its CSV is the same as any scan's.
TEST_F(ExportRouteTest, DocumentsOfARegionScanNameTheRegion) {
  ScanOrigin origin;
  origin.region =
      PhotoRegion{Number::real(0.1), Number::integer(0), Number::real(0.5), Number::integer(1)};
  auto record = scans_.new_scan("satellite", origin);
  record->append_result(satellite_coarse());
  const std::string id = record->id();
  auto body = [this, &id](const std::string& query) {
    auto res = get("/export/" + id + query);
    return res && res->status == 200 ? res->body : "no reply";
  };
  auto doc = nlohmann::json::parse(body("?format=geojson"));
  EXPECT_EQ(json_text(doc["properties"]), R"({"region":{"h":1,"w":0.5,"x":0.1,"y":0}})");
  EXPECT_EQ(doc["features"].size(), 1u);
  const std::string kml = body("?format=kml");
  EXPECT_NE(kml.find("<name>Quillmer scan " + id +
                     "</name>\n<ExtendedData><Data name=\"region_x\"><value>0.1</value></Data>"
                     "<Data name=\"region_y\"><value>0</value></Data>"
                     "<Data name=\"region_w\"><value>0.5</value></Data>"
                     "<Data name=\"region_h\"><value>1</value></Data></ExtendedData>\n<Placemark>"),
            std::string::npos)
      << kml;
  auto matches = record->snapshot().results.matches();
  EXPECT_EQ(body(""), results_csv(matches));
  // Without a region the documents hold no trace of one.
  EXPECT_EQ(results_geojson(matches).find("region"), std::string::npos);
  EXPECT_EQ(results_kml(matches, id).find("region"), std::string::npos);
}

TEST_F(ExportRouteTest, UnknownScanIsNotFoundAsJson) {
  for (const char* query : {"", "?format=kml", "?format=nonsense"}) {
    auto res = get(std::string("/export/3f9a0c12") + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << query;
    EXPECT_EQ(res->body, "{\"error\":\"Not found\"}\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace quillmer
