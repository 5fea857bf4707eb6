// PNG through libpng.
//
// libpng reports errors by longjmp. The function that calls setjmp owns no
// C++ object with a destructor, and everything that must outlive a failure
// (the output image, the row pointers) lives in a context its caller owns.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/codec_formats.h"

namespace quillmer::codec_detail {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

struct Decode {
  Reader reader;
  std::optional<RgbImage> image;
  std::vector<png_bytep> rows;
};

// Fills ctx.image; false on any error. No C++ object with a destructor is
// created in this frame.
bool decode_into(Decode& ctx) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &ctx.reader, read_bytes);
  // Ancillary chunks that libpng would read into a buffer of the length
  // they announce, before it finds the data missing (2 GB from a file of a
  // few hundred bytes): none of them matters to the pixels, so each is
  // skipped unread. libpng's own chunk size limit only warns about them.
  static constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0pCAL\0sCAL\0hIST";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 9);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!size_allowed(width, height)) png_error(png, "too large");

  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Palette and grey become RGB. Alpha, whether stored or made from a tRNS
  // chunk by the palette expansion, is stripped, never blended. 16-bit
  // samples keep their high byte.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 3)
    png_error(png, "unexpected row layout");

  ctx.image = allocate_rgb(static_cast<int>(width), static_cast<int>(height));
  if (!ctx.image) png_error(png, "out of memory");
  bool rows_ok = true;
  try {
    ctx.rows.resize(height);
  } catch (...) {
    rows_ok = false;
  }
  if (!rows_ok) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < height; ++y)
    ctx.rows[y] = ctx.image->rgb.data() + static_cast<std::size_t>(y) * width * 3;
  png_read_image(png, ctx.rows.data());

  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::optional<Size> probe_png(Bytes d) {
  // Signature, then the IHDR chunk: length 13, type, width, height, ...
  if (d.size() < 8 + 8 + 13 || std::memcmp(d.data(), kSignature, 8) != 0) return std::nullopt;
  if (be32(d.data() + 8) != 13 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  const std::uint32_t w = be32(d.data() + 16);
  const std::uint32_t h = be32(d.data() + 20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return std::nullopt;
  return Size{static_cast<int>(w), static_cast<int>(h)};
}

std::optional<RgbImage> decode_png(Bytes data) {
  Decode ctx{Reader{data.data(), data.size(), 0}, std::nullopt, {}};
  if (!decode_into(ctx)) return std::nullopt;
  return std::move(ctx.image);
}

}  // namespace quillmer::codec_detail
