// JPEG through TurboJPEG.
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec_formats.h"

namespace quillmer::codec_detail {

namespace {

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct Header {
  int width = 0;
  int height = 0;
  int colorspace = 0;
};

std::optional<Header> read_header(tjhandle tj, Bytes data) {
  Header h;
  int subsamp = 0;
  if (tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &h.width,
                          &h.height, &subsamp, &h.colorspace) != 0)
    return std::nullopt;
  return h;
}

// Markers that stand alone, without a length field.
bool standalone_marker(std::uint8_t m) {
  return m == 0x01 || (m >= 0xD0 && m <= 0xD7) || m == 0xD8 || m == 0xD9;
}

// True when the stream reaches its end-of-image marker after the first scan.
// libjpeg treats running out of data as a mere warning and fills the missing
// rows with grey; a file cut short must not pass as an image.
bool reaches_end_of_image(Bytes d) {
  const std::size_t n = d.size();
  std::size_t i = 2;  // past SOI
  bool in_scan = false;
  while (i + 1 < n) {
    if (d[i] != 0xFF) {
      if (!in_scan) return false;  // garbage between segments: let the decoder judge
      ++i;
      continue;
    }
    const std::uint8_t m = d[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {  // stuffed byte or restart marker
      i += 2;
      continue;
    }
    if (m == 0xD9) return in_scan;
    if (standalone_marker(m)) {
      i += 2;
      continue;
    }
    if (i + 3 >= n) return false;
    const std::size_t len = (static_cast<std::size_t>(d[i + 2]) << 8) | d[i + 3];
    if (len < 2) return false;
    i += 2 + len;
    if (m == 0xDA) in_scan = true;
  }
  return false;
}

// An upper bound on the number of scans in the stream: every scan begins
// with a start-of-scan marker, FF DA, and nothing can hide one from this
// count (entropy-coded data stuffs every FF it holds). An embedded thumbnail's
// scan is counted too, which only makes the bound looser.
int count_scans(Bytes d, int stop_after) {
  int scans = 0;
  const std::uint8_t* p = d.data();
  const std::uint8_t* const end = p + d.size();
  // memchr finds the next FF many bytes at a time.
  while (scans <= stop_after && end - p >= 2) {
    p = static_cast<const std::uint8_t*>(
        std::memchr(p, 0xFF, static_cast<std::size_t>(end - p - 1)));
    if (!p) break;
    if (p[1] == 0xDA) ++scans;
    ++p;
  }
  return scans;
}

// Adobe CMYK as libjpeg delivers it is inverted (0 = full ink), so each
// channel times K over 255 gives the red, green or blue.
void cmyk_to_rgb(const std::vector<std::uint8_t>& cmyk, std::uint8_t* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned c = cmyk[4 * i], m = cmyk[4 * i + 1], y = cmyk[4 * i + 2], k = cmyk[4 * i + 3];
    rgb[3 * i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[3 * i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[3 * i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

}  // namespace

std::optional<Size> probe_jpeg(Bytes data) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  const auto h = read_header(tj.get(), data);
  if (!h) return std::nullopt;
  return Size{h->width, h->height};
}

std::optional<RgbImage> decode_jpeg(Bytes data) {
  // TurboJPEG 2.1 has no scan limit of its own (tj3's TJPARAM_SCANLIMIT came
  // with 3.0), so the stream is counted before it is handed over.
  if (count_scans(data, kMaxJpegScans) > kMaxJpegScans) return std::nullopt;
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  const auto h = read_header(tj.get(), data);
  if (!h) return std::nullopt;
  auto img = allocate_rgb(h->width, h->height);
  if (!img) return std::nullopt;
  const auto size = static_cast<unsigned long>(data.size());
  const std::size_t pixels = static_cast<std::size_t>(h->width) * h->height;

  int rc;
  if (h->colorspace == TJCS_CMYK || h->colorspace == TJCS_YCCK) {
    // libjpeg has no CMYK to RGB conversion of its own.
    std::vector<std::uint8_t> cmyk(pixels * 4);
    rc = tjDecompress2(tj.get(), data.data(), size, cmyk.data(), h->width, 0, h->height, TJPF_CMYK,
                       0);
    if (rc == 0 || tjGetErrorCode(tj.get()) == TJERR_WARNING)
      cmyk_to_rgb(cmyk, img->rgb.data(), pixels);
  } else {
    rc = tjDecompress2(tj.get(), data.data(), size, img->rgb.data(), h->width, 0, h->height,
                       TJPF_RGB, 0);
  }
  if (rc != 0) {
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING) return std::nullopt;
    // Recoverable damage (stray bytes, a bad code) still gives the picture,
    // but a stream that stops short of its end does not.
    if (!reaches_end_of_image(data)) return std::nullopt;
  }
  return img;
}

}  // namespace quillmer::codec_detail

namespace quillmer {

std::string encode_jpeg(const RgbImage& img, int quality) {
  if (img.width < 1 || img.height < 1 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * img.height * 3)
    return {};
  codec_detail::TjHandle tj(tjInitCompress());
  if (!tj) return {};
  unsigned char* out = nullptr;  // allocated by TurboJPEG
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, &out,
                             &size, TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
  std::string jpeg;
  if (rc == 0 && out) jpeg.assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return jpeg;
}

}  // namespace quillmer
