// "geometry": how many local feature correspondences between the reference
// and the candidate agree with one geometric model. It finds a place seen
// from another viewpoint, where the whole-image measures fail.
//
// ORB keypoints on the grey images (each brought to a working size),
// Hamming matching of their descriptors with a ratio test, then RANSAC on a
// homography; the score is clamp((inliers - 8) / 32, 0, 1), so agreement at
// chance level scores 0 and 40 agreeing correspondences or more score 1.
// Deterministic: the same images give the same score on every run and on any
// thread. Pure and thread-safe; OpenCV stays inside geometry.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image.h"

namespace quillmer {

// The measure's settings; the defaults are the ones the service uses, tuned
// on the retrieval benchmark (bench/retrieval.cpp).
struct GeometryOptions {
  enum class Model { homography, fundamental };
  Model model = Model::homography;
  int features = 300;        // ORB keypoints kept for each image
  double ratio = 0.8;        // best match kept when closer than ratio × second best
  double ransac_px = 3.0;    // RANSAC inlier distance, in working pixels
  int work_side = 320;       // longest side of the working grey image
  double max_enlarge = 2.0;  // a smaller image is enlarged at most this much
  int fast_threshold = 20;   // FAST corner threshold of ORB
  int levels = 6;            // ORB pyramid levels, each 1.2 times smaller
  // Most RANSAC samples; fewer once the best model's share of inliers makes
  // more needless.
  int ransac_iterations = 1000;
  bool harris = true;  // keypoints ranked by Harris response, else by FAST score
};

// One image's keypoints: positions in its working image and 32-byte ORB
// descriptors, in the same order.
struct GeometryFeatures {
  std::vector<float> xy;                  // x0, y0, x1, y1, ...
  std::vector<std::uint8_t> descriptors;  // 32 bytes a keypoint
  int width = 0, height = 0;              // of the working image
  std::size_t size() const { return xy.size() / 2; }
};

// One agreeing correspondence: the same point of the scene in the reference
// and in the candidate, each as a fraction (0 to 1) of that image's width
// and height, so that it can be drawn over either image at any size.
struct Correspondence {
  float ref_x = 0, ref_y = 0;
  float cand_x = 0, cand_y = 0;
  bool operator==(const Correspondence&) const = default;
};

// A comparison with the correspondences behind its score.
struct GeometryMatch {
  double score = 0;  // what geometry_similarity gives for the same pair
  int inlier_count = 0;
  // At most the number asked for, chosen spread over the reference (the
  // closest descriptor matches first in each part of it); empty when the
  // score is 0, where the agreement is at chance level and shows nothing.
  std::vector<Correspondence> inliers;
};

inline constexpr std::size_t kGeometryDrawnInliers = 60;

GeometryFeatures geometry_features(const RgbImage& img, const GeometryOptions& opt = {});

// Correspondences between the two sets that agree with the model.
int geometry_inliers(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt = {});

// clamp((inliers - 8) / 32, 0, 1).
double geometry_score(int inliers);

// The whole measure, the reference first and the candidate second.
double geometry_similarity(const RgbImage& ref, const RgbImage& cand,
                           const GeometryOptions& opt = {});

// The same computation as the score, keeping up to max_inliers of the
// agreeing correspondences as well.
GeometryMatch geometry_match(const GeometryFeatures& ref, const GeometryFeatures& cand,
                             const GeometryOptions& opt = {},
                             std::size_t max_inliers = kGeometryDrawnInliers);
GeometryMatch geometry_match(const RgbImage& ref, const RgbImage& cand,
                             const GeometryOptions& opt = {},
                             std::size_t max_inliers = kGeometryDrawnInliers);

}  // namespace quillmer
