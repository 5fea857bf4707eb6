// Image codec: a thin layer over libjpeg-turbo, libpng, libwebp and stb_image
// (BMP, GIF). The format is always told from the content, never from a name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/image.h"

namespace quillmer {

enum class ImageFormat { jpeg, png, webp, bmp, gif };

struct ImageInfo {
  ImageFormat format;
  int width;
  int height;
};

// Ceilings above which an image counts as undecodable.
inline constexpr std::int64_t kMaxDecodedPixels = 120'000'000;
inline constexpr std::size_t kMaxEncodedBytes = 64u * 1024 * 1024;
// A progressive JPEG is decoded once per scan; encoders write about ten.
// More than this many scans is a stream made to waste time.
inline constexpr int kMaxJpegScans = 100;

// Reads only as much of the data as it needs to learn the format and the
// stored size (no orientation tag applied; a multi-frame image reports its
// first frame). nullopt when the content is not an image the codec knows or
// is above the ceilings. A sound header passes even when the pixel data
// behind it is damaged; only decode_image finds that out.
std::optional<ImageInfo> probe_image(std::span<const std::uint8_t> data);
// Same, reading the file's first bytes only. nullopt also when it cannot be read.
// A JPEG whose frame header lies beyond the first 64 KiB is read whole.
std::optional<ImageInfo> probe_image_file(const std::string& path);

// Full decode of the first frame: grey and palette pixels expanded to RGB,
// alpha dropped without blending, 16-bit samples reduced to 8, CMYK
// converted, no orientation tag or colour profile applied. nullopt for
// anything damaged, truncated, unknown or above the ceilings; never throws.
// `max_pixels` lowers the pixel ceiling for this call (it never raises it):
// the stored size is probed first, so an image above it is refused before
// any pixel is decoded.
std::optional<RgbImage> decode_image(std::span<const std::uint8_t> data,
                                     std::int64_t max_pixels = kMaxDecodedPixels);
std::optional<RgbImage> decode_image_file(const std::string& path);

// ITU-R BT.601 luma: round(0.299 R + 0.587 G + 0.114 B), in 0..255, computed
// exactly as (299 R + 587 G + 114 B + 500) / 1000 in integers.
GreyImage to_grey(const RgbImage& img);

// Baseline JPEG of `img` (4:2:0, quality 1 to 100, clamped). Empty when the
// image is empty or the encoder fails; never throws but for lack of memory.
std::string encode_jpeg(const RgbImage& img, int quality = 80);

}  // namespace quillmer
