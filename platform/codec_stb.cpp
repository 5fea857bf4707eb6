// BMP and GIF through stb_image, compiled here for those two formats only
// (Debian's libstb-dev header, not its prebuilt library), with every symbol
// kept private to this file.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <climits>
#include <cstring>
#include <memory>

#include "platform/codec_formats.h"

namespace quillmer::codec_detail {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::optional<Size> stb_info(Bytes data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp))
    return std::nullopt;
  return Size{w, h};
}

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

std::optional<RgbImage> stb_decode(Bytes data) {
  const auto size = stb_info(data);
  if (!size || !size_allowed(size->width, size->height)) return std::nullopt;
  auto img = allocate_rgb(size->width, size->height);
  if (!img) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  // Three channels asked for: stb drops alpha without blending.
  std::unique_ptr<stbi_uc, StbFree> px(
      stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp, 3));
  if (!px || w != size->width || h != size->height) return std::nullopt;
  std::memcpy(img->rgb.data(), px.get(), img->rgb.size());
  return img;
}

// stb reads past the end of a short BMP as zeros; an uncompressed BMP must
// hold all the rows its header announces.
bool bmp_complete(Bytes d) {
  if (d.size() < 30) return false;
  const std::uint64_t offset = le32(d.data() + 10);
  const std::uint32_t header = le32(d.data() + 14);
  std::int64_t width, height;
  std::uint32_t bpp, compression = 0;
  if (header == 12) {
    width = le16(d.data() + 18);
    height = le16(d.data() + 20);
    bpp = le16(d.data() + 24);
  } else {
    if (d.size() < 34) return false;
    width = static_cast<std::int32_t>(le32(d.data() + 18));
    height = static_cast<std::int32_t>(le32(d.data() + 22));
    bpp = le16(d.data() + 28);
    compression = le32(d.data() + 30);
  }
  // Only uncompressed layouts (plain and bit-field) have a fixed size.
  if (compression != 0 && compression != 3 && compression != 6) return true;
  if (width <= 0 || height == 0 || bpp == 0) return false;
  if (height < 0) height = -height;
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
  return offset + stride * static_cast<std::uint64_t>(height) <= d.size();
}

// Walks sub-blocks from `pos` to their terminator; false when the data ends first.
bool skip_sub_blocks(Bytes d, std::size_t& pos) {
  while (pos < d.size()) {
    const std::size_t len = d[pos++];
    if (len == 0) return true;
    pos += len;
  }
  return false;
}

// stb makes do with a short GIF; the first image must be whole here.
bool gif_first_image_complete(Bytes d) {
  if (d.size() < 13) return false;
  std::size_t pos = 13;
  if (d[10] & 0x80) pos += 3u * (2u << (d[10] & 7));
  while (pos < d.size()) {
    const std::uint8_t kind = d[pos++];
    if (kind == 0x21) {  // extension: label, then sub-blocks
      ++pos;
      if (!skip_sub_blocks(d, pos)) return false;
    } else if (kind == 0x2C) {  // image descriptor
      if (pos + 9 > d.size()) return false;
      const std::uint8_t packed = d[pos + 8];
      pos += 9;
      if (packed & 0x80) pos += 3u * (2u << (packed & 7));
      ++pos;  // LZW minimum code size
      return skip_sub_blocks(d, pos);
    } else {
      return false;  // trailer before any image, or garbage
    }
  }
  return false;
}

}  // namespace

std::optional<Size> probe_bmp(Bytes data) { return stb_info(data); }

std::optional<RgbImage> decode_bmp(Bytes data) {
  if (!bmp_complete(data)) return std::nullopt;
  return stb_decode(data);
}

std::optional<Size> probe_gif(Bytes data) { return stb_info(data); }

std::optional<RgbImage> decode_gif(Bytes data) {
  if (!gif_first_image_complete(data)) return std::nullopt;
  return stb_decode(data);
}

}  // namespace quillmer::codec_detail
