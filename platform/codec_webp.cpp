// WebP through libwebp; animations through libwebpdemux's frame compositor.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <memory>

#include "platform/codec_formats.h"

namespace quillmer::codec_detail {

namespace {

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// The first frame of an animation, placed on its canvas (the size that the
// header announces). The first frame has nothing beneath it to blend with:
// its colours are taken as stored, alpha dropped, and canvas outside the
// frame stays black.
std::optional<RgbImage> decode_first_frame(Bytes data, int width, int height) {
  const WebPData webp{data.data(), data.size()};
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&webp));
  if (!demux) return std::nullopt;
  if (static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH)) != width ||
      static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT)) != height)
    return std::nullopt;
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return std::nullopt;
  std::optional<RgbImage> img;
  // The demuxer has checked that the frame lies inside the canvas.
  if (frame.x_offset >= 0 && frame.y_offset >= 0 && frame.width >= 1 && frame.height >= 1 &&
      frame.x_offset + frame.width <= width && frame.y_offset + frame.height <= height) {
    img = allocate_rgb(width, height);
    if (img) std::fill(img->rgb.begin(), img->rgb.end(), std::uint8_t{0});
  }
  if (img) {
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    const std::size_t start = static_cast<std::size_t>(frame.y_offset) * stride +
                              static_cast<std::size_t>(frame.x_offset) * 3;
    if (!WebPDecodeRGBInto(frame.fragment.bytes, frame.fragment.size, img->rgb.data() + start,
                           img->rgb.size() - start, static_cast<int>(stride)))
      img.reset();
  }
  WebPDemuxReleaseIterator(&frame);
  return img;
}

}  // namespace

std::optional<Size> probe_webp(Bytes data) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  return Size{f.width, f.height};
}

std::optional<RgbImage> decode_webp(Bytes data) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  if (f.has_animation) return decode_first_frame(data, f.width, f.height);
  auto img = allocate_rgb(f.width, f.height);
  if (!img) return std::nullopt;
  // MODE_RGB drops any alpha plane without blending.
  if (!WebPDecodeRGBInto(data.data(), data.size(), img->rgb.data(), img->rgb.size(), f.width * 3))
    return std::nullopt;
  return img;
}

}  // namespace quillmer::codec_detail
