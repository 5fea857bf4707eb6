// Per-format halves of the image codec. Each probe reads headers only; each
// decode checks the size against the ceilings before it allocates pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/codec.h"

namespace quillmer::codec_detail {

using Bytes = std::span<const std::uint8_t>;

struct Size {
  int width;
  int height;
};

// Both sides at least 1 and the pixel count within kMaxDecodedPixels.
inline bool size_allowed(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxDecodedPixels && height <= kMaxDecodedPixels &&
         width * height <= kMaxDecodedPixels;
}

// An RgbImage of the given size with its pixel buffer allocated but not
// filled: the decoder writes every byte. nullopt when the size is not allowed
// or memory runs out.
std::optional<RgbImage> allocate_rgb(int width, int height);

std::optional<Size> probe_jpeg(Bytes data);
std::optional<RgbImage> decode_jpeg(Bytes data);

std::optional<Size> probe_png(Bytes data);
std::optional<RgbImage> decode_png(Bytes data);

std::optional<Size> probe_webp(Bytes data);
std::optional<RgbImage> decode_webp(Bytes data);

// BMP and GIF, through stb_image.
std::optional<Size> probe_bmp(Bytes data);
std::optional<RgbImage> decode_bmp(Bytes data);
std::optional<Size> probe_gif(Bytes data);
std::optional<RgbImage> decode_gif(Bytes data);

}  // namespace quillmer::codec_detail
