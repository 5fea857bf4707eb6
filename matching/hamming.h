// The two nearest neighbours of binary descriptors by Hamming distance, for
// the geometry measure's matching of 256-bit descriptors (ORB's). Internal.
//
// A brute-force search, as OpenCV's matcher does, but with the descriptor
// held in four 64-bit words and the hardware's population count where the
// processor has one: every candidate keypoint is compared with every
// reference keypoint, which is most of the measure's time.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmer::detail {

inline constexpr std::size_t kHammingBytes = 32;

// A query descriptor's nearest train descriptor and the distances of the
// nearest two (INT_MAX where there are fewer train descriptors). Of train
// descriptors at the same least distance, the first is named.
struct TwoNearest {
  int best = -1;
  int best_distance = INT_MAX;
  int second_distance = INT_MAX;
};

// Each of the `queries` descriptors (kHammingBytes bytes each, one after
// another) against each of the `train` ones.
std::vector<TwoNearest> two_nearest_hamming(const std::uint8_t* queries, std::size_t query_count,
                                            const std::uint8_t* train, std::size_t train_count);

}  // namespace quillmer::detail
