// What a PreparedReference holds, and how it is made. Internal to the
// matching room.
#pragma once

#include <cstdint>
#include <vector>

#include "matching/compare.h"
#include "matching/geometry.h"
#include "matching/measure_parts.h"

namespace quillmer {

// Measure bits, in evaluation order.
namespace detail {
inline constexpr unsigned kPhashBit = 1;
inline constexpr unsigned kSsimBit = 2;
inline constexpr unsigned kHistBit = 4;
inline constexpr unsigned kTmplBit = 8;
inline constexpr unsigned kFourMeasures = 15;
inline constexpr unsigned kGeomBit = 16;
}  // namespace detail

struct PreparedReference::Data {
  unsigned measures = 0;  // which of the shares below were made
  std::uint64_t hash = 0;
  detail::GridStats grid;
  detail::NormHist hist;
  std::vector<detail::Pattern> patterns;
  GeometryFeatures geometry;
};

namespace detail {
// The reference's share of the measures in `measures`, from one sweep over it.
void prepare(const RgbImage& ref, unsigned measures, PreparedReference::Data& out);
}  // namespace detail

}  // namespace quillmer
