// Lanczos (a = 3) resampling of grey rows to several target sizes in one
// sweep over the source. Internal to the matching room.
//
// Every target pixel is a weighted sum of a run of consecutive source
// pixels along each axis. The horizontal pass runs first, on blocks of
// kLanes source rows held side by side (pixel x of every row of the block
// next to each other) so that one vector operation serves all rows of the
// block; the vertical pass then folds each filtered row into the target
// rows it feeds, in source row order. Sums are in float, without fused
// multiply-add; the result is rounded to 8 bits. Whatever route an image
// takes (one target or several, grey rows or RGB rows converted on the
// fly, any instruction set), a given source and target size give the same
// bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image.h"

namespace quillmer::detail {

// Lanczos-3 kernel: sinc(t) · sinc(t / 3) for |t| < 3, else 0; exactly 0 at
// the non-zero integers and exactly 1 at 0.
double lanczos3(double t);

// The filter weights of one axis going from `src` to `dst` pixels.
struct AxisWeights {
  int src = 0;
  int dst = 0;
  std::vector<int> first;     // per target pixel: first source pixel of its run
  std::vector<int> count;     // per target pixel: length of its run
  std::vector<int> offset;    // per target pixel: where its weights start in `w`
  std::vector<float> w;       // normalised to sum 1 over the pixels that exist
  std::vector<int> feeds_lo;  // per source pixel: first target pixel it feeds
  std::vector<int> feeds_hi;  // per source pixel: one past the last
};

// The weights for src → dst pixels (both at least 1). Tables are cached and
// shared between threads; the same sizes always give the same table.
std::shared_ptr<const AxisWeights> axis_weights(int src, int dst);

struct GridSize {
  int width;
  int height;
  friend bool operator==(GridSize, GridSize) = default;
};

class GreyResampler {
 public:
  static constexpr int kLanes = 16;

  GreyResampler(int src_width, int src_height, const std::vector<GridSize>& targets);
  ~GreyResampler();
  GreyResampler(const GreyResampler&) = delete;
  GreyResampler& operator=(const GreyResampler&) = delete;

  // Scratch for the next block: src_width × kLanes floats, the value of
  // source pixel (x, y0 + lane) at [x * kLanes + lane].
  float* block() { return block_.data(); }
  // Filters the block holding source rows y0 .. y0 + rows - 1. Blocks must
  // come in row order, each full (rows == kLanes) but the last.
  void push_block(int y0, int rows);
  // The finished grid of target k, once every source row was pushed.
  GreyImage result(std::size_t k) const;

 private:
  struct Target;
  std::vector<float> block_;
  std::vector<Target> targets_;
};

}  // namespace quillmer::detail
