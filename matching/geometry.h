// "geometry": how many local feature correspondences between the reference
// and the candidate agree with one geometric model. It finds a place seen
// from another viewpoint, where the whole-image measures fail.
//
// Keypoints on the grey images (each brought to a working size), matched by
// OpenCV's brute-force matcher with a ratio test, then a homography found by
// OpenCV's USAC estimator; the score is clamp((inliers - chance) / span, 0, 1),
// so agreement at chance level scores 0. Deterministic: the same images give
// the same score on every run and on any thread (the estimator's generator
// starts from a fixed state on every call and runs on the caller's thread).
// Pure and thread-safe; OpenCV stays inside geometry.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image.h"

namespace quillmer {

// The measure's settings; the defaults are the ones the service uses, tuned
// on the tuning half of the retrieval benchmark (bench/retrieval.cpp).
struct GeometryOptions {
  enum class Model { homography, fundamental };
  // ORB: binary descriptors, fast; AKAZE: binary, slower; SIFT: float
  // descriptors, taken as RootSIFT (L1-normalised, square-rooted).
  enum class Detector { orb, akaze, sift };
  // The USAC estimator's scoring: plain RANSAC counting, or MAGSAC++ with
  // its sigma-consensus refinement.
  enum class Estimator { ransac, magsac };
  Model model = Model::homography;
  Detector detector = Detector::orb;
  Estimator estimator = Estimator::magsac;
  int features = 250;      // keypoints kept for each image, the strongest first
  double ratio = 0.8;      // best match kept when closer than ratio × second best
  double ransac_px = 3.0;  // inlier distance, in working pixels
  // Longest side of the working grey image: a 640-pixel candidate halves
  // exactly, which takes OpenCV's fast block-averaging path.
  int work_side = 320;
  double max_enlarge = 2.0;  // a smaller image is enlarged at most this much
  // FAST corner threshold of ORB. Corners scored above it are kept, the
  // strongest first, so a lower one changes little on a textured image but
  // scores many more pixels; faint images have the retry below.
  int fast_threshold = 15;
  // An image with fewer ORB keypoints than `faint_below` at that threshold
  // (a pale wall, fog, a dusk sky) is detected again at
  // `faint_fast_threshold`; 0 never. Only such images pay for the second
  // look: a threshold that low on every image costs more and finds worse.
  int faint_below = 150;
  int faint_fast_threshold = 2;
  int levels = 6;                   // ORB pyramid levels, each 1.2 times smaller
  int ransac_iterations = 1000;     // most samples the estimator draws
  bool harris = true;               // ORB keypoints ranked by Harris response, else by FAST score
  double akaze_threshold = 0.0005;  // AKAZE detector response threshold
  // The score: inliers at or below `chance_inliers` are what the estimator
  // finds among unrelated images and score 0; `full_span` more score 1.
  int chance_inliers = 8;
  double full_span = 24.0;
};

// One image's keypoints: positions in its working image and descriptors, in
// the same order: `descriptor_bytes` bytes a keypoint, bits for a binary
// descriptor (ORB, AKAZE), else floats (SIFT).
struct GeometryFeatures {
  std::vector<float> xy;                  // x0, y0, x1, y1, ...
  std::vector<std::uint8_t> descriptors;  // descriptor_bytes a keypoint
  int descriptor_bytes = 0;
  bool binary = true;
  int width = 0, height = 0;  // of the working image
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

// clamp((inliers - chance_inliers) / full_span, 0, 1).
double geometry_score(int inliers, const GeometryOptions& opt = {});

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
