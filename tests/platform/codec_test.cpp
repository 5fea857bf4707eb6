#include "platform/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/jpeg_scans.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string fixture(const std::string& name) {
  return std::string(QUILLMER_TEST_DATA_DIR) + "/codec/" + name;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Px {
  int x, y;
  int r, g, b;
};

struct GoodCase {
  std::string file;
  ImageFormat format;
  int width, height;
  int tolerance;  // lossy formats move values a little
  std::vector<Px> pixels;
};

const std::vector<GoodCase>& good_cases() {
  static const std::vector<GoodCase> cases = {
      {"grey.jpg", ImageFormat::jpeg, 16, 16, 2, {{2, 2, 50, 50, 50}, {12, 10, 200, 200, 200}}},
      {"cmyk.jpg", ImageFormat::jpeg, 16, 8, 3, {{2, 2, 255, 0, 0}, {12, 4, 128, 128, 128}}},
      {"ycck.jpg", ImageFormat::jpeg, 16, 8, 3, {{2, 2, 255, 0, 0}, {12, 4, 128, 128, 128}}},
      // Stored 32 × 16 and tagged as turned: the stored grid is what counts.
      {"exif_rotated.jpg",
       ImageFormat::jpeg,
       32,
       16,
       6,
       {{4, 1, 220, 60, 40}, {28, 14, 30, 60, 180}}},
      {"whole.jpg", ImageFormat::jpeg, 64, 64, 8, {{4, 4, 16, 16, 16}}},
      // tRNS makes red fully and green half transparent: colours stay as stored.
      {"palette_trns.png",
       ImageFormat::png,
       4,
       2,
       0,
       {{0, 0, 255, 0, 0},
        {1, 0, 0, 255, 0},
        {2, 0, 0, 0, 255},
        {3, 0, 10, 20, 30},
        {0, 1, 10, 20, 30}}},
      // 16-bit samples keep their high byte; the first column has alpha 0.
      {"rgba16.png",
       ImageFormat::png,
       3,
       2,
       0,
       {{0, 0, 0x12, 0xAB, 0x80}, {1, 0, 0x24, 0xAB, 0x80}, {2, 1, 0x36, 0x9B, 0x80}}},
      {"grey4_interlaced.png",
       ImageFormat::png,
       5,
       5,
       0,
       {{0, 0, 0, 0, 0}, {1, 1, 68, 68, 68}, {4, 2, 170, 170, 170}, {3, 4, 255, 255, 255}}},
      {"known_1000.png", ImageFormat::png, 20, 10, 0, {{0, 0, 0, 0, 0}, {19, 9, 228, 225, 250}}},
      {"alpha.webp",
       ImageFormat::webp,
       4,
       4,
       0,
       {{0, 0, 0, 255, 77}, {1, 1, 80, 175, 77}, {0, 2, 128, 127, 77}}},
      {"animated.webp", ImageFormat::webp, 8, 8, 0, {{3, 3, 255, 0, 0}, {7, 7, 255, 0, 0}}},
      {"rgb24.bmp",
       ImageFormat::bmp,
       5,
       3,
       0,
       {{0, 0, 0, 0, 100}, {3, 1, 120, 80, 104}, {4, 2, 160, 160, 106}}},
      {"animated.gif",
       ImageFormat::gif,
       6,
       4,
       0,
       {{1, 1, 255, 0, 0}, {4, 2, 0, 255, 0}, {5, 3, 0, 255, 0}}},
  };
  return cases;
}

TEST(Codec, ProbesAndDecodesEachFormat) {
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = read_bytes(fixture(c.file));
    ASSERT_FALSE(bytes.empty());

    const auto info = probe_image_file(fixture(c.file));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    const auto info_mem = probe_image(bytes);
    ASSERT_TRUE(info_mem);
    EXPECT_EQ(info_mem->format, c.format);
    EXPECT_EQ(info_mem->width, c.width);
    EXPECT_EQ(info_mem->height, c.height);

    const auto img = decode_image_file(fixture(c.file));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    ASSERT_EQ(img->rgb.size(), static_cast<std::size_t>(c.width) * c.height * 3);
    for (const Px& p : c.pixels) {
      SCOPED_TRACE(::testing::Message() << "pixel " << p.x << "," << p.y);
      const std::uint8_t* v = img->pixel(p.x, p.y);
      EXPECT_NEAR(v[0], p.r, c.tolerance);
      EXPECT_NEAR(v[1], p.g, c.tolerance);
      EXPECT_NEAR(v[2], p.b, c.tolerance);
    }
    const auto again = decode_image(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rgb, img->rgb);
  }
}

TEST(Codec, GreyJpegGivesThreeEqualChannels) {
  const auto img = decode_image_file(fixture("grey.jpg"));
  ASSERT_TRUE(img);
  for (std::size_t i = 0; i < img->rgb.size(); i += 3) {
    EXPECT_EQ(img->rgb[i], img->rgb[i + 1]);
    EXPECT_EQ(img->rgb[i], img->rgb[i + 2]);
  }
}

TEST(Codec, RefusesWhatItCannotDecode) {
  struct Case {
    std::string file;
    bool header_sound;  // probe still reports a size
  };
  const Case cases[] = {
      {"text.png", false},     {"huge.png", false},  // 100000 × 100000: above the pixel ceiling
      {"huge.jpg", false},                           // 60000 × 60000
      {"truncated.jpg", true}, {"truncated.bmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(probe_image_file(fixture(c.file)).has_value(), c.header_sound);
    EXPECT_FALSE(decode_image_file(fixture(c.file)));
    EXPECT_FALSE(decode_image(read_bytes(fixture(c.file))));
  }
  EXPECT_FALSE(probe_image_file(fixture("no-such-file.png")));
  EXPECT_FALSE(decode_image_file(fixture("no-such-file.png")));
  EXPECT_FALSE(probe_image(Bytes{}));
  EXPECT_FALSE(decode_image(Bytes{}));
  EXPECT_FALSE(decode_image(Bytes{0xFF, 0xD8, 0xFF}));
}

// A PNG of a few hundred bytes whose text chunk announces 2 GB: the chunk is
// skipped unread (libpng would otherwise allocate its announced length) and
// the file ends inside it. The fuzz corpus keeps the input that showed this.
TEST(Codec, ChunkLongerThanTheFileIsRefused) {
  Bytes png = read_bytes(fixture("rgba16.png"));
  ASSERT_GT(png.size(), 33u);
  const Bytes text = {0x7E, 0x00, 0x03, 0x84, 't', 'E', 'X', 't',
                      'C',  'o',  'm',  'm',  'e', 'n', 't', 0};
  png.insert(png.begin() + 33, text.begin(), text.end());  // right after IHDR
  png.resize(png.size() + 400, 'x');
  ASSERT_TRUE(probe_image(png));
  EXPECT_FALSE(decode_image(png));

  // A chunk that fits is read and ignored as before.
  const Bytes good = read_bytes(fixture("palette_trns.png"));
  EXPECT_TRUE(decode_image(good));
}

// Every cut of every good file either fails cleanly or still gives an image of
// the announced size; cuts of a JPEG before its end-of-image marker all fail.
TEST(Codec, EveryTruncationFailsCleanly) {
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = read_bytes(fixture(c.file));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      const auto img = decode_image(cut);
      if (c.format == ImageFormat::jpeg || c.format == ImageFormat::bmp) {
        EXPECT_FALSE(img) << "cut at " << n;
      } else if (img) {
        EXPECT_EQ(img->width, c.width);
        EXPECT_EQ(img->height, c.height);
      }
      if (const auto info = probe_image(cut)) {
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
      }
    }
  }
}

// Damaged bytes anywhere must never crash, abort or read out of bounds (the
// sanitizer builds run this too); what comes back is either nothing or a
// consistent image.
TEST(Codec, CorruptedBytesNeverCrash) {
  std::mt19937 rng(12345);
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = read_bytes(fixture(c.file));
    for (int round = 0; round < 200; ++round) {
      Bytes bad = bytes;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Keep the magic bytes, so that each format's own decoder is reached.
        const std::size_t at = 4 + rng() % (bad.size() - 4);
        bad[at] = static_cast<std::uint8_t>(rng());
      }
      // A flip that inflates the announced size to millions of pixels makes
      // a legitimate but slow decode; the ceilings have their own tests.
      const auto info = probe_image(bad);
      if (info && std::int64_t{info->width} * info->height > 1'000'000) continue;
      if (const auto img = decode_image(bad)) {
        EXPECT_GE(img->width, 1);
        EXPECT_GE(img->height, 1);
        EXPECT_EQ(img->rgb.size(), static_cast<std::size_t>(img->width) * img->height * 3);
      }
    }
  }
}

TEST(Codec, EncodedSizeCeiling) {
  Bytes bytes = read_bytes(fixture("whole.jpg"));
  // Bytes after the end-of-image marker are ignored by the decoder...
  bytes.resize(bytes.size() + 1000, 0);
  EXPECT_TRUE(decode_image(bytes));
  // ...but a body over the ceiling is refused before any decoding.
  bytes.resize(kMaxEncodedBytes + 1, 0);
  EXPECT_FALSE(decode_image(bytes));
  EXPECT_FALSE(probe_image(bytes));
}

// black_50mp.png: 7072 × 7072 one-bit grey, all black, in 6 KB.
TEST(Codec, LowerPixelCeilingRefusesOnTheStoredSize) {
  const Bytes big = read_bytes(fixture("black_50mp.png"));
  const auto info = probe_image(big);
  ASSERT_TRUE(info);  // a sound image within the reference photo's ceiling
  EXPECT_EQ(std::int64_t{info->width} * info->height, 50'013'184);
  EXPECT_FALSE(decode_image(big, 40'000'000));

  const Bytes small = read_bytes(fixture("whole.jpg"));
  const auto s = probe_image(small).value();
  EXPECT_TRUE(decode_image(small, std::int64_t{s.width} * s.height));
  EXPECT_FALSE(decode_image(small, std::int64_t{s.width} * s.height - 1));
}

// A progressive JPEG is decoded once per scan: a stream with thousands of
// them costs thousands of decodes, so beyond the limit it is refused.
TEST(Codec, JpegScanLimit) {
  const Bytes whole = read_bytes(fixture("whole.jpg"));
  const RgbImage img = decode_image(whole).value();
  for (const auto& [scans, decodes] :
       {std::pair{12, true}, std::pair{kMaxJpegScans, true}, std::pair{kMaxJpegScans + 1, false},
        std::pair{5000, false}}) {
    const std::string jpg = testing::jpeg_with_scans(img, scans);
    const Bytes bytes(jpg.begin(), jpg.end());
    EXPECT_EQ(decode_image(bytes).has_value(), decodes) << scans << " scans";
  }
}

// A JPEG whose frame header sits far beyond the first bytes read for a probe.
TEST(Codec, ProbeFindsJpegFrameAfterLargeMetadata) {
  const Bytes jpg = read_bytes(fixture("whole.jpg"));
  Bytes big(jpg.begin(), jpg.begin() + 2);  // SOI
  for (int seg = 0; seg < 4; ++seg) {
    const std::size_t len = 60000;
    big.insert(big.end(), {0xFF, 0xE2, static_cast<std::uint8_t>(len >> 8),
                           static_cast<std::uint8_t>(len & 0xFF)});
    big.insert(big.end(), len - 2, static_cast<std::uint8_t>('m'));
  }
  big.insert(big.end(), jpg.begin() + 2, jpg.end());
  const std::string path = testing::make_temp_dir() + "/meta.jpg";
  write_bytes(path, big);
  const auto info = probe_image_file(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, ImageFormat::jpeg);
  EXPECT_EQ(info->width, 64);
  EXPECT_EQ(info->height, 64);
  EXPECT_TRUE(decode_image_file(path));
}

TEST(Codec, ToGreyIsExactBt601OverEveryColour) {
  RgbImage all;
  all.width = 4096;
  all.height = 4096;
  all.rgb.resize((std::size_t{1} << 24) * 3);
  for (std::uint32_t c = 0; c < (1u << 24); ++c) {
    all.rgb[3 * c] = static_cast<std::uint8_t>(c >> 16);
    all.rgb[3 * c + 1] = static_cast<std::uint8_t>(c >> 8);
    all.rgb[3 * c + 2] = static_cast<std::uint8_t>(c);
  }
  const GreyImage grey = to_grey(all);
  ASSERT_EQ(grey.width, 4096);
  ASSERT_EQ(grey.height, 4096);
  ASSERT_EQ(grey.px.size(), std::size_t{1} << 24);
  std::size_t wrong = 0;
  for (std::uint32_t c = 0; c < (1u << 24); ++c) {
    const std::uint32_t r = c >> 16, g = (c >> 8) & 255, b = c & 255;
    const std::uint32_t want = (299 * r + 587 * g + 114 * b + 500) / 1000;
    if (grey.px[c] != want && wrong++ < 5)
      ADD_FAILURE() << "rgb " << r << "," << g << "," << b << " gave " << int(grey.px[c]);
  }
  EXPECT_EQ(wrong, 0u);
  // Spot values: round(0.299 R + 0.587 G + 0.114 B).
  RgbImage few;
  few.width = 3;
  few.height = 1;
  few.rgb = {255, 255, 255, 255, 0, 0, 10, 200, 30};
  EXPECT_EQ(to_grey(few).px, (std::vector<std::uint8_t>{255, 76, 124}));
}

}  // namespace
}  // namespace quillmer
