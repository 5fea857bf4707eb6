#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/http_server.h"
#include "server/service.h"
#include "tests/support/served_app.h"

namespace quillmer {
namespace {

const std::string kSmall = R"("bounds":{"south":40.0,"west":116.0,"north":40.01,"east":116.01})";

class EstimateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_estimate_routes(served_.app());
    ASSERT_TRUE(served_.serve());
  }

  testing::Result post(const std::string& body, const std::string& type = "application/json") {
    return served_.client(5).Post("/estimate", body, type);
  }

  testing::ServedApp served_;
};

struct Case {
  std::string body;
  int status;
  std::string reply;
};

TEST_F(EstimateRouteTest, AnswersTheEstimateAndItsRefusalsAsJson) {
  const Case cases[] = {
      {"{" + kSmall + R"(,"mode":"google"})", 200,
       R"({"coarse_images":72,"coarse_points":30,"cost":5.44,"fine_images":705,"free_pct":100,"total_images":777})"},
      {"{" + kSmall + R"(,"mode":"baidu"})", 200,
       R"({"coarse_images":60,"coarse_points":30,"cost":0,"fine_images":588,"note":"Free (Baidu API).","total_images":648})"},
      {"{" + kSmall + "}", 200,
       R"({"cost":0,"est_images":500,"note":"Free. Count depends on coverage.",)"
       R"("search_note":"A box dense with images takes more search requests than its )"
       R"(sub-boxes: each full answer is asked again in quarters.","sub_boxes":1})"},
      {"{" + kSmall + R"(,"mode":"kite"})", 200, "{}"},
      // The part of the photo changes nothing of the work: a region, even one
      // a scan would refuse, is passed over.
      {"{" + kSmall + R"(,"mode":"baidu","region":{"x":0,"y":0,"w":0.5,"h":0.5}})", 200,
       R"({"coarse_images":60,"coarse_points":30,"cost":0,"fine_images":588,"note":"Free (Baidu API).","total_images":648})"},
      {"{" + kSmall + R"(,"mode":"baidu","region":"all"})", 200,
       R"({"coarse_images":60,"coarse_points":30,"cost":0,"fine_images":588,"note":"Free (Baidu API).","total_images":648})"},
      {"{" + kSmall + R"(,"mode":"google","coarse_spacing":0})", 400,
       R"({"error":"coarse_spacing must be above 0"})"},
      {"{" + kSmall + R"(,"mode":"google","fine_spacing":-1.5})", 400,
       R"({"error":"fine_spacing must be above 0"})"},
      {"{" + kSmall + R"(,"mode":"baidu","coarse_spacing":-200})", 400,
       R"({"error":"coarse_spacing must be above 0"})"},
      {R"({"bounds":{"south":89.5,"west":0,"north":90.5,"east":1},"mode":"google"})", 400,
       R"({"error":"bounds: mid-latitude must lie between -90 and 90"})"},
      {R"({"bounds":{"south":0,"west":-180,"north":80,"east":180},"mode":"baidu","coarse_spacing":0.001})",
       400, R"({"error":"Area too large"})"},
      {"{" + kSmall + R"(,"mode":"satellite","coarse_zoom":2000})", 400,
       R"({"error":"Area too large"})"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.reply + "\n") << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u) << c.body;
  }
  // Still serving after the refusals.
  auto res = post("{" + kSmall + R"(,"mode":"google"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(EstimateRouteTest, LeavesUnreadableAndMalformedRequestsToTheHttpLayer) {
  const Case cases[] = {
      {"{" + kSmall + "}", 415, "text/plain"},
      {"{\"bounds\":", 400, "application/json"},
      {R"({"mode":"google"})", 500, "application/json"},
      {R"({"bounds":{"south":40,"west":116,"north":41},"mode":"google"})", 500, "application/json"},
      {"{" + kSmall + R"(,"mode":"google","fine_headings":null})", 500, "application/json"},
      {R"({"bounds":{"south":-90,"west":0,"north":1,"east":1},"mode":"satellite"})", 500,
       "application/json"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body, c.reply);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    // The layer's own pages are HTML, never an {"error"} object.
    EXPECT_EQ(res->body.find("\"error\""), std::string::npos) << c.body;
  }
  auto res = served_.client(5).Get("/estimate");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

}  // namespace
}  // namespace quillmer
