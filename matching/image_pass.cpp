#include "matching/image_pass.h"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace quillmer::detail {

namespace {

constexpr int kLanes = GreyResampler::kLanes;

__attribute__((target_clones("avx2", "default"))) void grey_row(const std::uint8_t* __restrict rgb,
                                                                int width,
                                                                std::uint8_t* __restrict out) {
  for (int x = 0; x < width; ++x) out[x] = luma(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
}

// Two copies of every table, alternating by pixel, so that runs of equal
// values (flat sky, borders) do not queue on one counter.
void count_row(const std::uint8_t* rgb, int width, std::uint32_t (*c)[3][256]) {
  int x = 0;
  for (; x + 1 < width; x += 2) {
    const std::uint8_t* p = rgb + 3 * x;
    ++c[0][0][p[0]];
    ++c[0][1][p[1]];
    ++c[0][2][p[2]];
    ++c[1][0][p[3]];
    ++c[1][1][p[4]];
    ++c[1][2][p[5]];
  }
  if (x < width) {
    const std::uint8_t* p = rgb + 3 * x;
    ++c[0][0][p[0]];
    ++c[0][1][p[1]];
    ++c[0][2][p[2]];
  }
}

void spread_row(const std::uint8_t* grey, int width, int lane, float* block) {
  for (int x = 0; x < width; ++x) block[static_cast<std::size_t>(x) * kLanes + lane] = grey[x];
}

}  // namespace

std::vector<GreyImage> sweep_rgb(const RgbImage& img, const std::vector<GridSize>& sizes,
                                 ChannelCounts* counts) {
  const int w = img.width;
  const int h = img.height;
  std::vector<std::uint8_t> grey(sizes.empty() ? 0 : w);
  // 32-bit counters overflow only past 4 G pixels, far above the decoder's
  // ceiling.
  std::uint32_t tables[2][3][256] = {};
  std::unique_ptr<GreyResampler> rs;
  if (!sizes.empty()) rs = std::make_unique<GreyResampler>(w, h, sizes);
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  for (int y0 = 0; y0 < h; y0 += kLanes) {
    const int rows = std::min(kLanes, h - y0);
    for (int lane = 0; lane < rows; ++lane) {
      const std::uint8_t* row = img.rgb.data() + (y0 + lane) * stride;
      if (counts) count_row(row, w, tables);
      if (rs) {
        grey_row(row, w, grey.data());
        spread_row(grey.data(), w, lane, rs->block());
      }
    }
    if (rs) rs->push_block(y0, rows);
  }
  if (counts) {
    for (int ch = 0; ch < 3; ++ch)
      for (int v = 0; v < 256; ++v) counts->n[ch][v] += tables[0][ch][v] + tables[1][ch][v];
    counts->pixels += static_cast<std::uint64_t>(w) * h;
  }
  std::vector<GreyImage> out;
  for (std::size_t k = 0; k < sizes.size(); ++k) out.push_back(rs->result(k));
  return out;
}

std::vector<GreyImage> sweep_grey(const GreyImage& img, const std::vector<GridSize>& sizes) {
  const int w = img.width;
  const int h = img.height;
  GreyResampler rs(w, h, sizes);
  for (int y0 = 0; y0 < h; y0 += kLanes) {
    const int rows = std::min(kLanes, h - y0);
    for (int lane = 0; lane < rows; ++lane)
      spread_row(img.px.data() + static_cast<std::size_t>(y0 + lane) * w, w, lane, rs.block());
    rs.push_block(y0, rows);
  }
  std::vector<GreyImage> out;
  for (std::size_t k = 0; k < sizes.size(); ++k) out.push_back(rs.result(k));
  return out;
}

}  // namespace quillmer::detail
