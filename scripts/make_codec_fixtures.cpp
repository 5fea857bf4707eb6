// Writes the small image files that the codec tests read, into the folder
// given as the only argument. Built and run by scripts/make-codec-fixtures.
// Every file is deterministic, so re-running it reproduces the same bytes.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string g_dir;

void save(const std::string& name, const Bytes& b) {
  std::ofstream out(g_dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- JPEG ----------------------------------------------------------------

Bytes tj_encode(const Bytes& px, int w, int h, int pixel_format, int subsamp, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, px.data(), w, 0, h, pixel_format, &out, &size, subsamp, quality, 0) != 0)
    fail(std::string("tjCompress2: ") + tjGetErrorStr2(tj));
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return b;
}

// Plain libjpeg, for what TurboJPEG cannot write: a CMYK (not YCCK) file and
// an APP1 segment.
Bytes jpeg_encode(const Bytes& px, int w, int h, int components, J_COLOR_SPACE in,
                  J_COLOR_SPACE store, const Bytes* app1) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = in;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, store);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (app1) jpeg_write_marker(&c, JPEG_APP0 + 1, app1->data(), static_cast<unsigned>(app1->size()));
  while (c.next_scanline < c.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(px.data() + static_cast<size_t>(c.next_scanline) * w * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes b(out, out + size);
  std::free(out);
  return b;
}

// Exif block holding one IFD0 entry: Orientation (0x0112) = value.
Bytes exif_orientation(int value) {
  Bytes b = {'E',  'x',
             'i',  'f',
             0,    0,
             'M',  'M',
             0,    42,
             0,    0,
             0,    8,  // big-endian TIFF header, IFD0 at 8
             0,    1,  // one entry
             0x01, 0x12,
             0,    3,
             0,    0,
             0,    1,  // tag, SHORT, count 1
             0,    static_cast<std::uint8_t>(value),
             0,    0,
             0,    0,
             0,    0};  // no next IFD
  return b;
}

// ---- PNG -----------------------------------------------------------------

struct PngSpec {
  PngSpec(int w_, int h_, int depth_, int color_) : w(w_), h(h_), depth(depth_), color(color_) {}
  int w, h, depth, color;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<png_byte> trns;
  std::string comment;  // padding in a tEXt chunk
};

void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// `rows` holds packed rows exactly as PNG stores them (big-endian 16-bit).
Bytes png_encode(const PngSpec& s, const std::vector<Bytes>& rows) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) fail("libpng write failed");
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, s.w, s.h, s.depth, s.color,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty())
    png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns.empty())
    png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
  png_text text{};
  if (!s.comment.empty()) {
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>(s.comment.c_str());
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (const auto& r : rows) ptrs.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An RGB PNG padded to exactly `target` bytes.
Bytes png_of_size(int w, int h, std::size_t target) {
  PngSpec s{w, h, 8, PNG_COLOR_TYPE_RGB};
  std::vector<Bytes> rows;
  for (int y = 0; y < h; ++y) {
    Bytes r;
    for (int x = 0; x < w; ++x) {
      r.push_back(static_cast<std::uint8_t>(x * 12));
      r.push_back(static_cast<std::uint8_t>(y * 25));
      r.push_back(static_cast<std::uint8_t>((x * 7 + y * 13) % 256));
    }
    rows.push_back(r);
  }
  s.comment = "x";
  const std::size_t base = png_encode(s, rows).size();
  if (base > target) fail("padded PNG too small a target");
  s.comment = std::string(1 + target - base, 'x');
  Bytes b = png_encode(s, rows);
  if (b.size() != target) fail("padded PNG missed its size");
  return b;
}

std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& b, const char* type, const Bytes& data) {
  put32(b, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  put32(b, crc(b.data() + start, b.size() - start));
}

// A PNG whose header claims width × height RGB pixels, with a token IDAT.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(b, "IHDR", ihdr);
  chunk(b, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk(b, "IEND", {});
  return b;
}

// ---- WebP ----------------------------------------------------------------

Bytes webp_lossless_rgba(const Bytes& rgba, int w, int h) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.exact = 1;  // keep the colour under fully transparent pixels
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = w;
  pic.height = h;
  WebPPictureImportRGBA(&pic, rgba.data(), w * 4);
  WebPMemoryWriter wr;
  WebPMemoryWriterInit(&wr);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &wr;
  if (!WebPEncode(&config, &pic)) fail("WebPEncode");
  Bytes b(wr.mem, wr.mem + wr.size);
  WebPMemoryWriterClear(&wr);
  WebPPictureFree(&pic);
  return b;
}

Bytes webp_animation(const std::vector<Bytes>& frames, int w, int h) {
  WebPAnimEncoderOptions opts;
  WebPAnimEncoderOptionsInit(&opts);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &opts);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int ts = 0;
  for (const auto& rgba : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    WebPPictureImportRGBA(&pic, rgba.data(), w * 4);
    if (!WebPAnimEncoderAdd(enc, &pic, ts, &config)) fail("WebPAnimEncoderAdd");
    WebPPictureFree(&pic);
    ts += 100;
  }
  WebPAnimEncoderAdd(enc, nullptr, ts, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(enc, &data)) fail("WebPAnimEncoderAssemble");
  Bytes b(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return b;
}

// ---- BMP and GIF (written by hand) ---------------------------------------

void put_le(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// 24-bit bottom-up BMP; rows padded to 4 bytes.
Bytes bmp24(const Bytes& rgb, int w, int h) {
  const int stride = (w * 3 + 3) / 4 * 4;
  Bytes b = {'B', 'M'};
  put_le(b, 54 + stride * h, 4);
  put_le(b, 0, 4);
  put_le(b, 54, 4);
  put_le(b, 40, 4);
  put_le(b, w, 4);
  put_le(b, h, 4);
  put_le(b, 1, 2);
  put_le(b, 24, 2);
  put_le(b, 0, 4);
  put_le(b, stride * h, 4);
  put_le(b, 2835, 4);
  put_le(b, 2835, 4);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      b.insert(b.end(), {p[2], p[1], p[0]});
    }
    b.insert(b.end(), static_cast<size_t>(stride - w * 3), 0);
  }
  return b;
}

// LZW with a 2-bit minimum code size, kept trivial: a clear code before
// every pair of indices, so that every code stays 3 bits wide.
Bytes gif_lzw(const Bytes& indices) {
  std::vector<int> codes;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i % 2 == 0) codes.push_back(4);  // clear
    codes.push_back(indices[i]);
  }
  codes.push_back(5);  // end of information
  Bytes packed;
  std::uint32_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc |= static_cast<std::uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      packed.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) packed.push_back(static_cast<std::uint8_t>(acc));
  Bytes out = {2};  // minimum code size
  for (std::size_t i = 0; i < packed.size(); i += 255) {
    const std::size_t n = std::min<std::size_t>(255, packed.size() - i);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), packed.begin() + i, packed.begin() + i + n);
  }
  out.push_back(0);
  return out;
}

Bytes gif_animation(const std::vector<Bytes>& frames, int w, int h) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  put_le(b, w, 2);
  put_le(b, h, 2);
  b.insert(b.end(), {0x81, 0, 0});  // global table of 4 colours
  b.insert(b.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  // Loop forever.
  b.insert(b.end(),
           {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
  for (const auto& f : frames) {
    b.insert(b.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});  // 0.1 s, keep previous
    b.push_back(0x2C);
    put_le(b, 0, 2);
    put_le(b, 0, 2);
    put_le(b, w, 2);
    put_le(b, h, 2);
    b.push_back(0);
    const Bytes data = gif_lzw(f);
    b.insert(b.end(), data.begin(), data.end());
  }
  b.push_back(0x3B);
  return b;
}

// ---- the fixtures --------------------------------------------------------

void make_all() {
  {  // Grey JPEG: left half 50, right half 200, in whole 8 × 8 blocks.
    Bytes g(16 * 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) g[y * 16 + x] = x < 8 ? 50 : 200;
    save("grey.jpg", tj_encode(g, 16, 16, TJPF_GRAY, TJSAMP_GRAY, 95));
  }
  {  // CMYK and YCCK JPEGs, Adobe-inverted: left half red, right half grey 128.
    Bytes cmyk(16 * 8 * 4);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        std::uint8_t* p = &cmyk[(y * 16 + x) * 4];
        if (x < 8) {
          p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
        } else {
          p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 128;
        }
      }
    save("cmyk.jpg", jpeg_encode(cmyk, 16, 8, 4, JCS_CMYK, JCS_CMYK, nullptr));
    save("ycck.jpg", tj_encode(cmyk, 16, 8, TJPF_CMYK, TJSAMP_444, 95));
  }
  {  // 32 × 16 stored, tagged as turned a quarter (orientation 6).
    Bytes rgb(32 * 16 * 3);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        std::uint8_t* p = &rgb[(y * 32 + x) * 3];
        p[0] = x < 16 ? 220 : 30, p[1] = 60, p[2] = y < 8 ? 40 : 180;
      }
    const Bytes exif = exif_orientation(6);
    save("exif_rotated.jpg", jpeg_encode(rgb, 32, 16, 3, JCS_RGB, JCS_YCbCr, &exif));
  }
  {  // A smooth 64 × 64 picture, cut short after 60 % of its bytes.
    Bytes rgb(64 * 64 * 3);
    for (int i = 0; i < 64 * 64; ++i) {
      const int x = i % 64, y = i / 64;
      rgb[i * 3] = static_cast<std::uint8_t>(x * 4);
      rgb[i * 3 + 1] = static_cast<std::uint8_t>(y * 4);
      rgb[i * 3 + 2] = static_cast<std::uint8_t>((x * y) % 256);
    }
    Bytes whole = tj_encode(rgb, 64, 64, TJPF_RGB, TJSAMP_420, 90);
    save("whole.jpg", whole);
    whole.resize(whole.size() * 6 / 10);
    save("truncated.jpg", whole);
  }
  {  // A real 8 × 8 JPEG whose frame header is patched to 60000 × 60000.
    Bytes jpg = tj_encode(Bytes(8 * 8 * 3, 128), 8, 8, TJPF_RGB, TJSAMP_444, 90);
    for (std::size_t i = 2; i + 8 < jpg.size(); ++i)
      if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
        jpg[i + 5] = 60000 >> 8, jpg[i + 6] = 60000 & 0xFF;  // height
        jpg[i + 7] = 60000 >> 8, jpg[i + 8] = 60000 & 0xFF;  // width
        break;
      }
    save("huge.jpg", jpg);
  }
  save("huge.png", png_header_only(100000, 100000));
  {  // A whole image of 7072 × 7072 (50 megapixels) in a few KB: one-bit
     // grey, every pixel black. Within the reference photo's ceiling, above
     // a candidate's.
    PngSpec s{7072, 7072, 1, PNG_COLOR_TYPE_GRAY};
    const std::vector<Bytes> rows(7072, Bytes((7072 + 7) / 8, 0));
    save("black_50mp.png", png_encode(s, rows));
  }
  {  // Palette PNG with tRNS: red fully transparent, green half, blue opaque.
    PngSpec s{4, 2, 8, PNG_COLOR_TYPE_PALETTE};
    s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
    s.trns = {0, 128, 255};
    save("palette_trns.png", png_encode(s, {{0, 1, 2, 3}, {3, 2, 1, 0}}));
  }
  {  // 16-bit RGBA, 3 × 2: sample values whose high bytes are known.
    PngSpec s{3, 2, 16, PNG_COLOR_TYPE_RGB_ALPHA};
    std::vector<Bytes> rows;
    for (int y = 0; y < 2; ++y) {
      Bytes r;
      for (int x = 0; x < 3; ++x) {
        const std::uint16_t v[4] = {static_cast<std::uint16_t>(0x1234 * (x + 1)),
                                    static_cast<std::uint16_t>(0xABFF - 0x1000 * y), 0x80FF,
                                    static_cast<std::uint16_t>(x == 0 ? 0 : 0xFFFF)};
        for (std::uint16_t c : v)
          r.insert(r.end(),
                   {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c & 0xFF)});
      }
      rows.push_back(r);
    }
    save("rgba16.png", png_encode(s, rows));
  }
  {  // 4-bit grey, interlaced, 5 × 5: pixel value (x + 3y) % 16, scaled by 17.
    PngSpec s{5, 5, 4, PNG_COLOR_TYPE_GRAY};
    s.interlace = true;
    std::vector<Bytes> rows;
    for (int y = 0; y < 5; ++y) {
      Bytes r(3, 0);
      for (int x = 0; x < 5; ++x) {
        const int v = (x + 3 * y) % 16;
        r[x / 2] |= static_cast<std::uint8_t>(x % 2 == 0 ? v << 4 : v);
      }
      rows.push_back(r);
    }
    // Interlaced writing goes through png_write_image's pass handling.
    save("grey4_interlaced.png", png_encode(s, rows));
  }
  save("known_1000.png", png_of_size(20, 10, 1000));
  save("known_999.png", png_of_size(20, 10, 999));
  {  // Lossless WebP with alpha: colours survive even where alpha is 0.
    Bytes rgba(4 * 4 * 4);
    for (int i = 0; i < 16; ++i) {
      rgba[i * 4] = static_cast<std::uint8_t>(i * 16);
      rgba[i * 4 + 1] = static_cast<std::uint8_t>(255 - i * 16);
      rgba[i * 4 + 2] = 77;
      rgba[i * 4 + 3] = static_cast<std::uint8_t>(i % 4 == 0 ? 0 : i * 16);
    }
    save("alpha.webp", webp_lossless_rgba(rgba, 4, 4));
  }
  {  // Two-frame WebP: red, then blue.
    Bytes red(8 * 8 * 4), blue(8 * 8 * 4);
    for (int i = 0; i < 64; ++i) {
      red[i * 4] = 255, red[i * 4 + 3] = 255;
      blue[i * 4 + 2] = 255, blue[i * 4 + 3] = 255;
    }
    save("animated.webp", webp_animation({red, blue}, 8, 8));
  }
  {  // 24-bit BMP, 5 × 3 (rows need padding): (40x, 80y, 100 + x + y).
    Bytes rgb(5 * 3 * 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        std::uint8_t* p = &rgb[(y * 5 + x) * 3];
        p[0] = static_cast<std::uint8_t>(40 * x), p[1] = static_cast<std::uint8_t>(80 * y),
        p[2] = static_cast<std::uint8_t>(100 + x + y);
      }
    const Bytes bmp = bmp24(rgb, 5, 3);
    save("rgb24.bmp", bmp);
    save("truncated.bmp", Bytes(bmp.begin(), bmp.end() - 10));
  }
  {  // Two-frame GIF, 6 × 4: red | green halves, then all blue.
    Bytes first(24), second(24, 2);
    for (int i = 0; i < 24; ++i) first[i] = (i % 6) < 3 ? 0 : 1;
    const Bytes gif = gif_animation({first, second}, 6, 4);
    save("animated.gif", gif);
  }
  {
    const std::string text =
        "This is a plain text file that only pretends to be a PNG by its name.\n";
    save("text.png", Bytes(text.begin(), text.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  try {
    make_all();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
