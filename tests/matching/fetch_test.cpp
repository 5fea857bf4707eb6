#include "matching/fetch.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "platform/codec.h"
#include "tests/support/loopback_https.h"

namespace quillmer {
namespace {

std::string fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (s.str().empty()) throw std::runtime_error("cannot read fixture " + name);
  return s.str();
}

std::string codec_fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(QUILLMER_TEST_DATA_DIR) + "/codec/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RgbImage filled(int width, int height, std::array<std::uint8_t, 3> colour) {
  RgbImage img;
  img.width = width;
  img.height = height;
  img.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < img.rgb.size(); i += 3)
    for (int k = 0; k < 3; ++k) img.rgb[i + k] = colour[k];
  return img;
}

// A provider's "no imagery here" picture: flat grey, a line of darker
// lettering across the middle.
RgbImage lettered(std::array<std::uint8_t, 3> grey, int side = 256) {
  RgbImage img = filled(side, side, grey);
  for (int y = side * 45 / 100; y < side * 55 / 100; ++y)
    for (int x = side / 6; x < side * 5 / 6; ++x)
      if ((x / 2 + y / 3) % 2 == 0)
        for (int k = 0; k < 3; ++k)
          img.rgb[(static_cast<std::size_t>(y) * side + x) * 3 + k] = 0x70;
  return img;
}

TEST(Placeholder, FlatGreyPicturesHoldNoImageryAndPhotographsDo) {
  RgbImage fog = filled(256, 256, {0, 0, 0});  // a smooth ramp of greys
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int k = 0; k < 3; ++k)
        fog.rgb[(static_cast<std::size_t>(y) * 256 + x) * 3 + k] =
            static_cast<std::uint8_t>(140 + x / 3);
  RgbImage half =
      decode_image_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/match_256.jpg").value();
  for (std::size_t i = 0; i < half.rgb.size() / 2; ++i) half.rgb[i] = 0xE4;
  struct Case {
    const char* name;
    RgbImage image;
    bool placeholder;
  };
  const Case cases[] = {
      {"light grey with lettering (a tile server's)", lettered({0xE4, 0xE4, 0xE4}), true},
      {"warm grey with lettering (a street view's)", lettered({0xE5, 0xE3, 0xDF}, 640), true},
      {"plain black", filled(256, 256, {0, 0, 0}), true},
      {"flat blue water", filled(256, 256, {20, 60, 140}), false},
      {"fog: a ramp of greys", fog, false},
      {"a photograph half covered in grey", half, false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_placeholder(c.image), c.placeholder) << c.name;
  for (const char* name :
       {"match_256.jpg", "other_256.jpg", "grey.jpg", "reference.jpg", "alpha.png"}) {
    const auto photo =
        decode_image_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/" + std::string(name));
    ASSERT_TRUE(photo.has_value()) << name;
    EXPECT_FALSE(looks_like_placeholder(*photo)) << name;
  }
}

class FetchImage : public ::testing::Test {
 protected:
  std::optional<RgbImage> fetch(const std::string& path, double timeout = 5) {
    HttpsOptions options;
    options.timeout_seconds = timeout;
    options.ca_file = server_.ca_file();
    options.allowed_private_peers = {server_.peer()};
    return fetch_image(server_.url(path), options);
  }
  void serve(const std::string& path, int status, std::string body, const char* type) {
    server_.get(path, [=](const testing::Request&, testing::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  testing::LoopbackHttps server_;
};

TEST_F(FetchImage, BodyAndStatusDecideWhetherAnImageComesBack) {
  const std::string html =
      "<!doctype html><title>Quota</title><p>" + std::string(1200, '.') + "</p>";
  struct Case {
    const char* path;
    int status;
    std::string body;
    const char* type;
    int width;  // 0: no image
  };
  const Case cases[] = {
      {"/complete-999", 200, fixture_bytes("tiny_999.png"), "image/png", 0},
      {"/complete-1000", 200, fixture_bytes("tiny_1000.png"), "image/png", 8},
      {"/jpeg-as-text", 200, fixture_bytes("match_256.jpg"), "text/plain", 256},
      {"/not-found", 404, fixture_bytes("match_256.jpg"), "image/jpeg", 0},
      {"/server-error", 500, fixture_bytes("match_256.jpg"), "image/jpeg", 0},
      {"/html", 200, html, "text/html", 0},
      {"/json", 200, "{\"error\":\"" + std::string(2000, 'x') + "\"}", "application/json", 0},
      {"/truncated", 200, fixture_bytes("match_256.jpg").substr(0, 5000), "image/jpeg", 0},
      {"/empty", 200, "", "image/jpeg", 0},
      // A sound image of 50 megapixels in 6 KB: above a candidate's ceiling.
      {"/50-megapixels", 200, codec_fixture_bytes("black_50mp.png"), "image/png", 0},
      // A provider's grey "no imagery here" picture is no image either.
      {"/placeholder", 200, encode_jpeg(lettered({0xE4, 0xE4, 0xE4})), "image/jpeg", 0},
  };
  for (const Case& c : cases) serve(c.path, c.status, c.body, c.type);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<RgbImage> img = fetch(c.path);
    if (c.width == 0) {
      EXPECT_FALSE(img.has_value());
    } else {
      ASSERT_TRUE(img.has_value());
      EXPECT_EQ(img->width, c.width);
      EXPECT_EQ(img->rgb.size(), static_cast<std::size_t>(img->width) * img->height * 3);
    }
  }
}

TEST_F(FetchImage, GivesThePixelsAsStored) {
  serve("/alpha.png", 200, fixture_bytes("alpha.png"), "image/png");
  serve("/grey.jpg", 200, fixture_bytes("grey.jpg"), "image/jpeg");

  // Transparent pixels keep their colour: no blending against a background.
  const std::optional<RgbImage> alpha = fetch("/alpha.png");
  ASSERT_TRUE(alpha.has_value());
  ASSERT_EQ(alpha->width, 64);
  ASSERT_EQ(alpha->height, 64);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{7, 0}, std::pair{3, 7}}) {
    const std::uint8_t* p = alpha->pixel(x, y);
    EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{200, 40, 90}));
  }
  const auto stored = decode_image_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/alpha.png");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(alpha->rgb, stored->rgb);

  const std::optional<RgbImage> grey = fetch("/grey.jpg");
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(grey->width, 256);
  bool varied = false;
  for (std::size_t i = 0; i < grey->rgb.size(); i += 3) {
    ASSERT_EQ(grey->rgb[i], grey->rgb[i + 1]);
    ASSERT_EQ(grey->rgb[i], grey->rgb[i + 2]);
    varied = varied || grey->rgb[i] != grey->rgb[0];
  }
  EXPECT_TRUE(varied);
}

TEST_F(FetchImage, EveryRequestIsItsOwnDownload) {
  serve("/tile", 200, fixture_bytes("other_256.jpg"), "image/jpeg");
  const std::size_t before = server_.request_count();
  EXPECT_TRUE(fetch("/tile").has_value());
  EXPECT_TRUE(fetch("/tile").has_value());
  EXPECT_EQ(server_.request_count(), before + 2);
}

TEST(FetchImageFailures, ConnectionProblemsGiveNoImage) {
  testing::SilentServer silent;
  HttpsOptions options;
  options.timeout_seconds = 0.5;
  options.ca_file = testing::LoopbackHttps().ca_file();
  options.allowed_private_peers = {silent.peer()};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_image(silent.url("/never"), options).has_value());
  // The time-out argument, not the default of 15 seconds, bounds the wait.
  EXPECT_FALSE(fetch_image(silent.url("/never"), 0.5).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Untrusted certificate (the default trust store does not know the test CA).
  testing::LoopbackHttps untrusted;
  untrusted.get("/x", [](const testing::Request&, testing::Response& res) {
    res.set_content(std::string(5000, 'x'), "image/jpeg");
  });
  EXPECT_FALSE(fetch_image(untrusted.url("/x"), 2).has_value());
  // Not a URL at all, and a port where nothing listens.
  EXPECT_FALSE(fetch_image("not a url").has_value());
  EXPECT_FALSE(fetch_image("https://127.0.0.1:1/x.jpg", 2).has_value());
}

}  // namespace
}  // namespace quillmer
