#include "scans/scan_request.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kBounds = R"("bounds":{"south":40.0,"west":116.0,"north":40.01,"east":116.01})";
const std::string kPhoto = R"("filename":"abcd1234.png")";

class ScanRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing::make_temp_dir();
    uploads_ = base_ / "uploads";
    fs::create_directories(uploads_ / "sub");
    touch(uploads_ / "abcd1234.png");
    touch(uploads_ / "sub" / "inner.png");
    touch(base_ / "outside.png");
    fs::create_symlink(base_ / "outside.png", uploads_ / "link_out.png");
    fs::create_symlink(uploads_ / "abcd1234.png", uploads_ / "link_in.png");
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  std::variant<ScanRequest, Refusal> read(const std::string& body) const {
    return read_scan_request(Json::parse(body), uploads_);
  }
  // "" when the request passes, else "<status> <message>".
  std::string verdict(const std::string& body) const {
    auto v = read(body);
    if (auto* r = std::get_if<Refusal>(&v)) return std::to_string(r->status) + " " + r->message;
    return "";
  }
  std::string params_text(const std::string& body) const {
    auto v = read(body);
    if (auto* r = std::get_if<Refusal>(&v)) return "refused: " + r->message;
    const auto& req = std::get<ScanRequest>(v);
    return json_text(to_json(req.params, req.sweep));
  }

  fs::path base_, uploads_;
};

struct Case {
  std::string body;
  std::string verdict;
};

TEST_F(ScanRequestTest, PhotoChecksComeFirst) {
  const Case cases[] = {
      {"[]", "400 No image"},
      {R"("abcd1234.png")", "400 No image"},
      {"{}", "400 No image"},
      {R"({"filename":null})", "400 No image"},
      {R"({"filename":false})", "400 No image"},
      {R"({"filename":0})", "400 No image"},
      {R"({"filename":-0.0})", "400 No image"},
      {R"({"filename":""})", "400 No image"},
      {R"({"filename":[]})", "400 No image"},
      {R"({"filename":{}})", "400 No image"},
      {R"({"filename":1})", "404 Not found"},
      {R"({"filename":true})", "404 Not found"},
      {R"({"filename":["abcd1234.png"]})", "404 Not found"},
      {R"({"filename":"missing.png"})", "404 Not found"},
      {R"({"filename":"../outside.png"})", "404 Not found"},
      {R"({"filename":"sub/inner.png"})", "404 Not found"},
      {R"({"filename":"sub\\inner.png"})", "404 Not found"},
      {R"({"filename":"./abcd1234.png"})", "404 Not found"},
      {R"({"filename":"C:abcd1234.png"})", "404 Not found"},
      {R"({"filename":"."})", "404 Not found"},
      {R"({"filename":".."})", "404 Not found"},
      {R"({"filename":"sub"})", "404 Not found"},
      {R"({"filename":"link_out.png"})", "404 Not found"},
      {R"({"filename":"abcd1234.png\u0000x"})", "404 Not found"},
      {"{\"filename\":\"" + (uploads_ / "abcd1234.png").string() + "\"}", "404 Not found"},
      // Only then the bounds.
      {R"({"filename":"abcd1234.png"})", "400 Bad bounds"},
      {R"({"filename":"link_in.png"})", "400 Bad bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.body), c.verdict) << c.body;
}

TEST_F(ScanRequestTest, BoundsThenTypesThenRanges) {
  const std::string p = kPhoto + ",";
  const std::string ok = p + kBounds + ",";
  const std::string big_box = p + R"("bounds":{"south":0,"west":0,"north":10,"east":10},)";
  const Case cases[] = {
      {"{" + p + R"("bounds":[]})", "400 Bad bounds"},
      {"{" + p + R"("bounds":{"south":1,"west":2,"north":3}})", "400 Bad bounds"},
      {"{" + p + R"("bounds":{"south":1,"west":2,"north":3,"east":"4"}})", "400 Bad bounds"},
      {"{" + p + R"("bounds":{"south":1,"west":2,"north":3,"east":true}})", "400 Bad bounds"},
      {"{" + p + R"("bounds":{"south":1,"west":2,"north":null,"east":4}})", "400 Bad bounds"},
      {"{" + p + R"("bounds":null,"mode":7})", "400 Bad bounds"},
      // Types: mode first, then the keys in their fixed order.
      {"{" + ok + R"("mode":7,"threshold":"x"})", "400 Bad parameter: mode"},
      {"{" + ok + R"("mode":null})", "400 Bad parameter: mode"},
      {"{" + ok + R"("api_key":5,"threshold":"55"})", "400 Bad parameter: threshold"},
      {"{" + ok + R"("threshold":true})", "400 Bad parameter: threshold"},
      {"{" + ok + R"("api_key":null})", "400 Bad parameter: api_key"},
      {"{" + ok + R"("w_template":"1","w_ssim":[]})", "400 Bad parameter: w_ssim"},
      {"{" + ok + R"("w_histogram":{}})", "400 Bad parameter: w_histogram"},
      {"{" + ok + R"("w_geometry":"50"})", "400 Bad parameter: w_geometry"},
      {"{" + ok + R"("w_geometry":true})", "400 Bad parameter: w_geometry"},
      {"{" + ok + R"("w_geometry":null,"rate_limit":"x"})", "400 Bad parameter: w_geometry"},
      {"{" + ok + R"("w_template":[],"w_geometry":{}})", "400 Bad parameter: w_template"},
      {"{" + ok + R"("max_results":"9","rate_limit":false})", "400 Bad parameter: rate_limit"},
      {"{" + ok + R"("max_results":null})", "400 Bad parameter: max_results"},
      {"{" + ok + R"("parallel":0})", "400 Bad parameter: parallel"},
      {"{" + ok + R"("parallel":17})", "400 Bad parameter: parallel"},
      {"{" + ok + R"("parallel":2.5})", "400 Bad parameter: parallel"},
      {"{" + ok + R"("parallel":"4"})", "400 Bad parameter: parallel"},
      {"{" + ok + R"("parallel":null,"mode":"google","fine_radius":"1"})",
       "400 Bad parameter: parallel"},
      {"{" + ok + R"("mode":"google","fine_radius":"1","coarse_spacing":"2"})",
       "400 Bad parameter: coarse_spacing"},
      {"{" + ok + R"("mode":"baidu","fine_spacing":true})", "400 Bad parameter: fine_spacing"},
      {"{" + ok + R"("mode":"google","fine_radius":null})", "400 Bad parameter: fine_radius"},
      {"{" + ok + R"("mode":"google","coarse_headings":90})", "400 Bad parameter: coarse_headings"},
      {"{" + ok + R"("mode":"baidu","fine_headings":[0,"90"]})",
       "400 Bad parameter: fine_headings"},
      {"{" + ok + R"("mode":"google","fine_headings":[0,null]})",
       "400 Bad parameter: fine_headings"},
      {"{" + ok + R"("mode":"satellite","fine_zoom":"18","source":1})",
       "400 Bad parameter: source"},
      {"{" + ok + R"("mode":"satellite","coarse_zoom":true})", "400 Bad parameter: coarse_zoom"},
      {"{" + ok + R"("mode":"satellite","fine_zoom":[18]})", "400 Bad parameter: fine_zoom"},
      // A region: exactly four finite numbers, a rectangle inside the photo.
      {"{" + ok + R"("region":null})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":[0,0,1,1]})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":"0,0,1,1"})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":1,"h":1,"z":0}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":"0","y":0,"w":1,"h":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":false,"w":1,"h":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":null,"h":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":1,"h":1e308}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":-0.1,"y":0,"w":0.5,"h":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":1.5,"w":0.5,"h":0.5}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":0,"h":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":1,"h":-0.5}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":2,"h":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0.5,"y":0,"w":0.500001,"h":1}})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0.25,"w":1,"h":0.8}})", "400 Bad parameter: region"},
      {"{" + ok + R"("parallel":0,"region":7})", "400 Bad parameter: parallel"},
      {"{" + ok + R"("region":7,"mode":"google","fine_radius":"1"})", "400 Bad parameter: region"},
      {"{" + ok + R"("region":{"x":0,"y":0,"w":1,"h":1}})", ""},
      {"{" + ok + R"("region":{"h":0.5,"w":0.25,"y":0.5,"x":0.75}})", ""},
      {"{" + ok + R"("region":{"x":0.7,"y":0,"w":0.3000000001,"h":1.0}})", ""},
      {"{" + ok + R"("region":{"x":1,"y":1,"w":1e-9,"h":1e-9}})", ""},
      // A type error wins over a range error, whatever the key order.
      {"{" + ok + R"("mode":"google","coarse_spacing":0,"fine_headings":"x"})",
       "400 Bad parameter: fine_headings"},
      // Keys the mode does not read are not examined.
      {"{" + ok + R"("coarse_spacing":"x","source":1,"coarse_zoom":-4})", ""},
      {"{" + ok + R"("mode":"Google","fine_headings":"x"})", ""},
      {"{" + ok + R"("mode":"satellite","coarse_spacing":0,"fine_headings":"x"})", ""},
      {"{" + ok + R"("mode":"google","source":1,"coarse_zoom":99})", ""},
      // Ranges a scan cannot run with.
      {"{" + ok + R"("mode":"google","coarse_spacing":0})", "400 coarse_spacing must be above 0"},
      {"{" + ok + R"("mode":"baidu","fine_spacing":-1.5})", "400 fine_spacing must be above 0"},
      {"{" + ok + R"("mode":"google","fine_radius":-5})", ""},
      {"{" + p + R"("bounds":{"south":89.5,"west":0,"north":90.5,"east":1},"mode":"google"})",
       "400 bounds: mid-latitude must lie between -90 and 90"},
      {"{" + p + R"("bounds":{"south":-100,"west":0,"north":-80,"east":1},"mode":"baidu"})",
       "400 bounds: mid-latitude must lie between -90 and 90"},
      {"{" + p + R"("bounds":{"south":89.5,"west":0,"north":90.5,"east":1}})", ""},
      {"{" + ok + R"("mode":"satellite","coarse_zoom":25})", "400 Bad parameter: coarse_zoom"},
      {"{" + ok + R"("mode":"satellite","coarse_zoom":-1})", "400 Bad parameter: coarse_zoom"},
      {"{" + ok + R"("mode":"satellite","fine_zoom":17.5})", "400 Bad parameter: fine_zoom"},
      {"{" + ok + R"("mode":"satellite","fine_zoom":1e300})", "400 Bad parameter: fine_zoom"},
      {"{" + ok + R"("mode":"satellite","coarse_zoom":0,"fine_zoom":24.0})", ""},
      {"{" + ok + R"("mode":"satellite","coarse_zoom":14.5})", "400 Bad parameter: coarse_zoom"},
      // A zoom out of range is a bad parameter like any other, in key order.
      {"{" + ok + R"("mode":"satellite","fine_zoom":25,"source":7})", "400 Bad parameter: source"},
      // The first pass must stay within a million points or tiles.
      {"{" + big_box + R"("mode":"google"})", "400 Area too large"},
      {"{" + big_box + R"("mode":"baidu","coarse_spacing":2000})", ""},
      {"{" + ok + R"("mode":"google","coarse_spacing":1e-9})", "400 Area too large"},
      {"{" + p + R"("bounds":{"south":10,"west":-1e9,"north":0,"east":1e9},"mode":"google"})", ""},
      {"{" + big_box + R"("mode":"satellite"})", ""},
      {"{" + big_box + R"("mode":"satellite","coarse_zoom":15})", ""},
      {"{" + big_box + R"("mode":"satellite","coarse_zoom":16})", "400 Area too large"},
      // Corners the tile addressing cannot place are the engine's to report.
      {"{" + p + R"("bounds":{"south":-95,"west":0,"north":95,"east":180},"mode":"satellite",)" +
           R"("coarse_zoom":24})",
       ""},
      {"{" + big_box + R"("coarse_spacing":1e-9})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.body), c.verdict) << c.body;
}

TEST_F(ScanRequestTest, BuildsParamsWithDefaultsAndJsonForms) {
  const std::string p = "{" + kPhoto + "," + kBounds;
  struct ParamsCase {
    std::string body;
    std::string params;
  };
  const ParamsCase cases[] = {
      {p + "}", R"({"api_key":"","max_results":200,"rate_limit":50,"threshold":0.55,)"
                R"("weights":{"histogram":20,"phash":30,"ssim":30,"template":20}})"},
      {p + R"(,"mode":"Google","threshold":70,"api_key":"k","w_phash":12.5,"rate_limit":0,)"
           R"("max_results":10.0,"coarse_spacing":"ignored"})",
       R"({"api_key":"k","max_results":10.0,"rate_limit":0,"threshold":0.7,)"
       R"("weights":{"histogram":20,"phash":12.5,"ssim":30,"template":20}})"},
      {p + R"(,"mode":"google","threshold":70.5})",
       R"({"api_key":"","coarse_headings":[0,90,180,270],"coarse_spacing":200,)"
       R"("fine_headings":[0,45,90,135,180,225,270,315],"fine_radius":100,"fine_spacing":30,)"
       R"("max_results":200,"rate_limit":50,"threshold":0.705,)"
       R"("weights":{"histogram":20,"phash":30,"ssim":30,"template":20}})"},
      {p + R"(,"mode":"baidu","coarse_spacing":150.0,"fine_headings":[],"coarse_headings":[1.5]})",
       R"({"api_key":"","coarse_headings":[1.5],"coarse_spacing":150.0,"fine_headings":[],)"
       R"("fine_radius":100,"fine_spacing":30,"max_results":200,"rate_limit":50,"threshold":0.55,)"
       R"("weights":{"histogram":20,"phash":30,"ssim":30,"template":20}})"},
      // The opt-in weight shows once the request sets it.
      {p + R"(,"w_geometry":50})",
       R"({"api_key":"","max_results":200,"rate_limit":50,"threshold":0.55,)"
       R"("weights":{"geometry":50,"histogram":20,"phash":30,"ssim":30,"template":20}})"},
      {p + R"(,"w_geometry":0.0})",
       R"({"api_key":"","max_results":200,"rate_limit":50,"threshold":0.55,)"
       R"("weights":{"geometry":0.0,"histogram":20,"phash":30,"ssim":30,"template":20}})"},
      {p + R"(,"w_geometry":0})",
       R"({"api_key":"","max_results":200,"rate_limit":50,"threshold":0.55,)"
       R"("weights":{"histogram":20,"phash":30,"ssim":30,"template":20}})"},
      {p + R"(,"mode":"satellite","fine_zoom":17.0,"source":"eox"})",
       R"({"api_key":"","coarse_zoom":14,"fine_zoom":17,"max_results":200,"rate_limit":50,)"
       R"("source":"eox","threshold":0.55,)"
       R"("weights":{"histogram":20,"phash":30,"ssim":30,"template":20}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(params_text(c.body), c.params) << c.body;

  auto v = read(p + R"(,"mode":"kite"})");
  ASSERT_TRUE(std::holds_alternative<ScanRequest>(v));
  const auto& req = std::get<ScanRequest>(v);
  EXPECT_EQ(req.mode, "kite");
  EXPECT_EQ(req.photo, uploads_ / "abcd1234.png");
  EXPECT_EQ(number_text(req.bounds.south), "40.0");
  EXPECT_EQ(number_text(req.bounds.east), "116.01");
  EXPECT_EQ(std::get<ScanRequest>(read(p + "}")).mode, "mapillary");
  EXPECT_FALSE(req.region);

  auto with_region = read(p + R"(,"region":{"x":0.25,"y":0,"w":0.5,"h":1.0}})");
  ASSERT_TRUE(std::holds_alternative<ScanRequest>(with_region));
  const auto& region = std::get<ScanRequest>(with_region).region;
  ASSERT_TRUE(region);
  EXPECT_EQ(json_text(to_json(*region)), R"({"h":1.0,"w":0.5,"x":0.25,"y":0})");
}

// The pixels of a region: edges rounded outward, float noise from the
// page's pixel fractions ignored, at least one pixel, never outside.
TEST(PhotoRegion, PixelRect) {
  struct RectCase {
    double x, y, w, h;
    int width, height;
    PixelRect want;
  };
  const RectCase cases[] = {
      {0, 0, 1, 1, 1200, 800, {0, 0, 1200, 800}},
      {0.25, 0.5, 0.5, 0.25, 1200, 800, {300, 400, 600, 200}},
      {120.0 / 1200, 7.0 / 800, 333.0 / 1200, 13.0 / 800, 1200, 800, {120, 7, 333, 13}},
      {0.101, 0.0, 0.2, 1.0, 10, 3, {1, 0, 3, 3}},
      {0.999, 0.999, 0.001, 0.001, 10, 10, {9, 9, 1, 1}},
      {1, 1, 1e-9, 1e-9, 10, 10, {9, 9, 1, 1}},
      {0.7, 0, 0.3000000001, 1, 10, 1, {7, 0, 3, 1}},
  };
  for (const auto& c : cases) {
    PixelRect r = pixel_rect(
        PhotoRegion{Number::real(c.x), Number::real(c.y), Number::real(c.w), Number::real(c.h)},
        c.width, c.height);
    EXPECT_EQ((std::array{r.x, r.y, r.w, r.h}),
              (std::array{c.want.x, c.want.y, c.want.w, c.want.h}))
        << c.x << " " << c.y << " " << c.w << " " << c.h;
  }
}

// Cut in place, each kept pixel is the one that stood at its place in the
// rectangle, whatever the rectangle's place in the image.
TEST(PhotoRegion, CropKeepsTheRectsPixels) {
  const PixelRect rects[] = {{0, 0, 7, 5}, {2, 1, 3, 2}, {0, 4, 7, 1}, {6, 0, 1, 5}, {3, 2, 1, 1}};
  for (const PixelRect& r : rects) {
    RgbImage img;
    img.width = 7;
    img.height = 5;
    img.rgb.resize(7 * 5 * 3);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x)
        for (int c = 0; c < 3; ++c)
          img.rgb[(y * 7 + x) * 3 + c] = static_cast<std::uint8_t>(y * 40 + x * 5 + c);
    crop(img, r);
    ASSERT_EQ(img.width, r.w);
    ASSERT_EQ(img.height, r.h);
    ASSERT_EQ(img.rgb.size(), static_cast<std::size_t>(r.w * r.h * 3));
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x)
        EXPECT_EQ(img.pixel(x, y)[2], (r.y + y) * 40 + (r.x + x) * 5 + 2) << x << "," << y;
  }
}

}  // namespace
}  // namespace quillmer
