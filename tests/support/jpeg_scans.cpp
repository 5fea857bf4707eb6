#include "tests/support/jpeg_scans.h"

#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quillmer::testing {

namespace {

struct Span {
  std::size_t begin, end;
};

// Start and end of every scan (its SOS segment and the entropy-coded data
// after it), and where the end-of-image marker lies.
std::vector<Span> scans_of(const std::string& jpg, std::size_t* eoi) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(jpg.data());
  const std::size_t n = jpg.size();
  std::vector<Span> out;
  std::size_t i = 2;
  while (i + 1 < n) {
    if (d[i] != 0xFF) throw std::runtime_error("jpeg_with_scans: unexpected byte");
    const std::uint8_t m = d[i + 1];
    if (m == 0xD9) {
      *eoi = i;
      return out;
    }
    if (i + 3 >= n) break;
    const std::size_t len = (std::size_t{d[i + 2]} << 8) | d[i + 3];
    std::size_t j = i + 2 + len;
    if (m == 0xDA) {
      while (j + 1 < n &&
             !(d[j] == 0xFF && d[j + 1] != 0x00 && (d[j + 1] < 0xD0 || d[j + 1] > 0xD7)))
        ++j;
      out.push_back({i, j});
    }
    i = j;
  }
  throw std::runtime_error("jpeg_with_scans: no end-of-image marker");
}

}  // namespace

std::string jpeg_with_scans(const RgbImage& img, int scans) {
  tjhandle tj = tjInitCompress();
  if (!tj) throw std::runtime_error("jpeg_with_scans: no encoder");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, img.rgb.data(), img.width, 0, img.height, TJPF_RGB, &buf, &size,
                             TJSAMP_420, 90, TJFLAG_PROGRESSIVE);
  std::string jpg = rc == 0 ? std::string(reinterpret_cast<char*>(buf), size) : std::string();
  tjFree(buf);
  tjDestroy(tj);
  if (jpg.empty()) throw std::runtime_error("jpeg_with_scans: encoding failed");

  std::size_t eoi = 0;
  const std::vector<Span> found = scans_of(jpg, &eoi);
  if (found.empty() || static_cast<int>(found.size()) > scans)
    throw std::runtime_error("jpeg_with_scans: the encoder wrote more scans than asked for");
  Span smallest = found.front();
  for (const Span& s : found)
    if (s.end - s.begin < smallest.end - smallest.begin) smallest = s;
  const std::string copy = jpg.substr(smallest.begin, smallest.end - smallest.begin);
  std::string extra;
  for (int k = static_cast<int>(found.size()); k < scans; ++k) extra += copy;
  jpg.insert(eoi, extra);
  return jpg;
}

}  // namespace quillmer::testing
