#include "server/export.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "server/registry.h"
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

class ExportRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_export_routes(served_.app(), scans_);
    ASSERT_TRUE(served_.serve());
  }
  httplib::Result get(const std::string& path) { return served_.client(5).Get(path); }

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

TEST_F(ExportRouteTest, UnknownScanIsNotFoundAsJson) {
  auto res = get("/export/3f9a0c12");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"Not found\"}\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

}  // namespace
}  // namespace quillmer
