// The geometry measure's own Hamming search against OpenCV's brute-force
// matcher, which it stands in for: the same nearest and second-nearest
// distances for every query, and the same nearest keypoint wherever it is
// the only one at its distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <random>
#include <string>
#include <vector>

#include "matching/geometry.h"
#include "matching/hamming.h"
#include "platform/codec.h"

namespace quillmer {
namespace {

void expect_same_as_opencv(const std::vector<std::uint8_t>& query,
                           const std::vector<std::uint8_t>& train, const std::string& what) {
  const int nq = static_cast<int>(query.size() / detail::kHammingBytes);
  const int nt = static_cast<int>(train.size() / detail::kHammingBytes);
  const std::vector<detail::TwoNearest> own =
      detail::two_nearest_hamming(query.data(), nq, train.data(), nt);
  ASSERT_EQ(own.size(), static_cast<std::size_t>(nq)) << what;
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_HAMMING)
      .knnMatch(cv::Mat(nq, 32, CV_8U, const_cast<std::uint8_t*>(query.data())),
                cv::Mat(nt, 32, CV_8U, const_cast<std::uint8_t*>(train.data())), knn, 2);
  ASSERT_EQ(knn.size(), own.size()) << what;
  int unique = 0;
  for (int i = 0; i < nq; ++i) {
    const auto& m = knn[i];
    ASSERT_EQ(m.size(), static_cast<std::size_t>(std::min(nt, 2))) << what << " query " << i;
    EXPECT_EQ(own[i].best_distance, static_cast<int>(m[0].distance)) << what << " query " << i;
    if (m.size() == 2) {
      EXPECT_EQ(own[i].second_distance, static_cast<int>(m[1].distance)) << what << " query " << i;
    } else {
      EXPECT_EQ(own[i].second_distance, INT_MAX) << what << " query " << i;
    }
    if (m.size() == 1 || m[0].distance < m[1].distance) {
      EXPECT_EQ(own[i].best, m[0].trainIdx) << what << " query " << i;
      ++unique;
    }
  }
  EXPECT_GT(unique, 0) << what;
}

TEST(GeometryMatcher, FindsTheNeighboursOpenCVFinds) {
  // Real ORB descriptors: the provider's view of a place against the
  // user's photograph of it, and against an unrelated one.
  const auto features = [](const char* name) {
    return geometry_features(
        decode_image_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/" + name).value());
  };
  const GeometryFeatures ref = features("reference.jpg");
  ASSERT_EQ(ref.descriptor_bytes, static_cast<int>(detail::kHammingBytes));
  expect_same_as_opencv(features("match_640.jpg").descriptors, ref.descriptors, "related");
  expect_same_as_opencv(features("other_640.jpg").descriptors, ref.descriptors, "unrelated");

  // Random descriptors, an odd count of them (the search takes queries in
  // pairs), with repeated train descriptors, so that ties for the nearest
  // and equal nearest and second distances occur; and a single train one.
  std::mt19937 g(7);
  std::vector<std::uint8_t> train(101 * 32), query(37 * 32);
  for (auto& b : train) b = static_cast<std::uint8_t>(g());
  for (int k = 0; k < 20; ++k)
    std::copy_n(train.begin() + k * 32, 32, train.begin() + (50 + k) * 32);
  // Queries near train descriptors, a few bits flipped.
  for (int q = 0; q < 37; ++q) {
    std::copy_n(train.begin() + (q * 3 % 101) * 32, 32, query.begin() + q * 32);
    for (int flips = q % 6; flips > 0; --flips) query[q * 32 + g() % 32] ^= 1u << (g() % 8);
  }
  expect_same_as_opencv(query, train, "random");
  expect_same_as_opencv(query, std::vector<std::uint8_t>(train.begin(), train.begin() + 32),
                        "one train descriptor");
  EXPECT_TRUE(detail::two_nearest_hamming(query.data(), 0, train.data(), 101).empty());
}

}  // namespace
}  // namespace quillmer
