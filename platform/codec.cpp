/*
 * Recognises an image by its leading bytes and hands it to the matching per-format prober or
 * decoder. Probing and decoding share the same sniff step and the same limit on encoded size, and
 * failures come back as nullopt. The file variants load bytes through read_prefix and then go
 * through the in-memory functions, so both routes accept the same formats. Grey conversion stands
 * apart and works on pixels already decoded.
 */
#include "platform/codec.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "platform/codec_formats.h"

namespace quillmer {

namespace {

using codec_detail::Bytes;
using codec_detail::Size;

bool starts_with(Bytes data, std::size_t at, const char* magic) {
  // strlen stops at a zero byte, so a magic string must not contain one; the PNG signature below
  // counts as 8 bytes.
  const std::size_t n = std::strlen(magic);
  // The length test comes first, so data shorter than at + n yields false and memcmp stays within
  // the span.
  return data.size() >= at + n && std::memcmp(data.data() + at, magic, n) == 0;
}

std::optional<ImageFormat> sniff(Bytes data) {
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    return ImageFormat::jpeg;
  if (starts_with(data, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  // RIFF is a container shared with other formats such as WAV. Bytes 4 to 7 hold a length that
  // varies, so they are skipped and the tag at offset 8 decides.
  if (starts_with(data, 0, "RIFF") && starts_with(data, 8, "WEBP")) return ImageFormat::webp;
  if (starts_with(data, 0, "GIF87a") || starts_with(data, 0, "GIF89a")) return ImageFormat::gif;
  // Two letters are weak evidence: a match only selects the BMP reader, which still has to accept
  // the rest.
  if (starts_with(data, 0, "BM")) return ImageFormat::bmp;
  return std::nullopt;
}

std::optional<Size> probe_as(ImageFormat f, Bytes data) {
  switch (f) {
    case ImageFormat::jpeg:
      return codec_detail::probe_jpeg(data);
    case ImageFormat::png:
      return codec_detail::probe_png(data);
    case ImageFormat::webp:
      return codec_detail::probe_webp(data);
    case ImageFormat::bmp:
      return codec_detail::probe_bmp(data);
    case ImageFormat::gif:
      return codec_detail::probe_gif(data);
  }
  // Reached only for a value outside the enumerators. Without a default label, compilers can warn
  // when a new format lacks a case.
  return std::nullopt;
}

std::optional<RgbImage> decode_as(ImageFormat f, Bytes data) {
  switch (f) {
    case ImageFormat::jpeg:
      return codec_detail::decode_jpeg(data);
    case ImageFormat::png:
      return codec_detail::decode_png(data);
    case ImageFormat::webp:
      return codec_detail::decode_webp(data);
    case ImageFormat::bmp:
      return codec_detail::decode_bmp(data);
    case ImageFormat::gif:
      return codec_detail::decode_gif(data);
  }
  return std::nullopt;
}

// Reads at most `limit` bytes from the start of the file; `whole` tells
// whether that was all of it. nullopt when the file cannot be read.
std::optional<std::vector<std::uint8_t>> read_prefix(const std::string& path, std::size_t limit,
                                                     bool* whole) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::size_t want = size < limit ? static_cast<std::size_t>(size) : limit;
  std::vector<std::uint8_t> buf(want);
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want));
  // A short read sets eofbit and failbit but not badbit, so it passes here and the buffer is cut
  // to the bytes received.
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(in.gcount()));
  *whole = size <= limit;
  return buf;
}

constexpr std::size_t kProbePrefix = 64 * 1024;

}  // namespace

namespace codec_detail {

// Checks the dimensions before reserving three bytes per pixel, and turns an allocation failure
// into nullopt.
std::optional<RgbImage> allocate_rgb(int width, int height) {
  if (!size_allowed(width, height)) return std::nullopt;
  try {
    RgbImage img;
    img.width = width;
    img.height = height;
    img.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    return img;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace codec_detail

std::optional<ImageInfo> probe_image(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxEncodedBytes) return std::nullopt;
  const auto format = sniff(data);
  if (!format) return std::nullopt;
  const auto size = probe_as(*format, data);
  if (!size || !codec_detail::size_allowed(size->width, size->height)) return std::nullopt;
  return ImageInfo{*format, size->width, size->height};
}

std::optional<ImageInfo> probe_image_file(const std::string& path) {
  try {
    bool whole = false;
    auto head = read_prefix(path, kProbePrefix, &whole);
    if (!head) return std::nullopt;
    // A failed probe is final when the prefix was the entire file, since a second read would add
    // nothing.
    if (auto info = probe_image(*head); info || whole) return info;
    // A JPEG may carry more than the prefix of metadata before its frame
    // header; only then is the rest of the file worth reading.
    if (sniff(*head) != ImageFormat::jpeg) return std::nullopt;
    auto all = read_prefix(path, kMaxEncodedBytes, &whole);
    // A file over kMaxEncodedBytes leaves whole false and is refused, not probed from a truncated
    // copy.
    if (!all || !whole) return std::nullopt;
    return probe_image(*all);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RgbImage> decode_image(std::span<const std::uint8_t> data, std::int64_t max_pixels) {
  if (data.size() > kMaxEncodedBytes) return std::nullopt;
  const auto format = sniff(data);
  if (!format) return std::nullopt;
  try {
    // At the default limit, or a higher one, this extra probe is skipped, so the argument can only
    // tighten the ceiling.
    if (max_pixels < kMaxDecodedPixels) {
      // Each decoder reads the size from the same header the probe reads.
      const auto size = probe_as(*format, data);
      // Widened before multiplying: 50000 x 50000 is 2.5 billion, beyond a 32-bit int.
      if (!size || static_cast<std::int64_t>(size->width) * size->height > max_pixels)
        return std::nullopt;
    }
    // Inside the try block, so an exception from a decoder also ends as nullopt.
    return decode_as(*format, data);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RgbImage> decode_image_file(const std::string& path) {
  try {
    bool whole = false;
    auto all = read_prefix(path, kMaxEncodedBytes, &whole);
    // Here too an oversized file is rejected, not decoded from its first part.
    if (!all || !whole) return std::nullopt;
    return decode_image(*all);
  } catch (...) {
    return std::nullopt;
  }
}

GreyImage to_grey(const RgbImage& img) {
  GreyImage out;
  out.width = img.width;
  out.height = img.height;
  const std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  out.px.resize(n);
  const std::uint8_t* src = img.rgb.data();
  std::uint8_t* dst = out.px.data();
  for (std::size_t i = 0; i < n; ++i) {
    // The weights sum to 1000 and the added 500 rounds to nearest. White gives 255500, the largest
    // x, which is below 2^18 and maps to 255; pure red gives 76745 and maps to 76.
    const std::uint32_t x =
        299u * src[3 * i] + 587u * src[3 * i + 1] + 114u * src[3 * i + 2] + 500u;
    // x / 1000 for x < 2^18, as a multiply and shift: 4294968 = ceil(2^32 / 1000)
    // errs by less than x * 0.704 / 2^32 < 1/1000, too little to move the floor.
    dst[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(x) * 4294968u) >> 32);
  }
  return out;
}

}  // namespace quillmer
