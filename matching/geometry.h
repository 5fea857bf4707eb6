// "geometry": how many local feature correspondences between the reference
// and the candidate agree with one geometric model. It finds a place seen
// from another viewpoint, where the whole-image measures fail.
//
// Keypoints on the grey images (each brought to a working size), matched by
// brute force with a ratio test (ORB's descriptors by the measure's own
// Hamming search, matching/hamming.h, which finds what OpenCV's matcher finds
// in a sixth of its time or less; other descriptors by OpenCV's matcher), then a
// homography (or a fundamental matrix, where asked for) found by OpenCV's
// USAC estimator; the score is clamp((inliers - chance) / span, 0, 1), the
// chance level growing with the number of matches, so agreement at chance
// level scores 0, and a homography's inliers counted in proportion to how
// much of one view the other holds where that is less than half, so that a
// neighbouring view sharing a corner of the scene ranks below the scene.
// The defaults spend about five times the four whole-image measures' work
// on a 640-pixel candidate, most of it on the candidate's keypoints
// (bench/retrieval.cpp). Deterministic: the same images give the same score
// on every run and on any thread (the estimator's generator starts from a
// fixed state on every call and runs on the caller's thread). Pure and
// thread-safe; OpenCV stays inside geometry.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image.h"

namespace quillmer {

// The measure's settings; the defaults are the ones the service uses, tuned
// on the tuning half of the retrieval benchmark (bench/retrieval.cpp) and
// on its real pairs' tuning share.
struct GeometryOptions {
  // The model the matches must agree with: a homography (a plane, or any
  // scene seen from one point), a fundamental matrix (any rigid scene, seen
  // from two points), or both, the better score counting.
  enum class Model { homography, fundamental, both };
  // ORB: binary descriptors, fast; AKAZE: binary, slower; SIFT: float
  // descriptors, taken as RootSIFT (L1-normalised, square-rooted).
  enum class Detector { orb, akaze, sift };
  // The USAC estimator's scoring: plain RANSAC counting, or MAGSAC++ with
  // its sigma-consensus refinement.
  enum class Estimator { ransac, magsac };
  Model model = Model::homography;
  Detector detector = Detector::orb;
  Estimator estimator = Estimator::magsac;
  int features = 1000;         // keypoints kept for each image, the strongest first
  int reference_features = 0;  // for the reference, made once a scan; 0: as `features`
  double ratio = 0.8;          // best match kept when closer than ratio × second best
  double ransac_px = 3.0;      // inlier distance, in working pixels
  // Longest side of the working grey image. The matching's cost grows with
  // the product of the two images' keypoints, the detector's with the area:
  // at 480 a 640-pixel candidate's keypoints are found in about as long as
  // they are matched.
  int work_side = 480;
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
  int levels = 8;                   // ORB pyramid levels, each 1.2 times smaller
  int ransac_iterations = 1000;     // most samples the estimator draws
  bool harris = true;               // ORB keypoints ranked by Harris response, else by FAST score
  double akaze_threshold = 0.0005;  // AKAZE detector response threshold
  // The score: a model's inliers at or below its chance level, what the
  // estimator finds among the matches of unrelated images, score 0, and
  // `full_span` more score 1. The chance level grows with the number of
  // ratio-test matches: the more there are, the more agree with some model
  // by chance (at the defaults, 2 % of unrelated views score above 0). A
  // fundamental matrix, which only asks a point to lie near a line, has a
  // chance level of its own, and a high one: among the matches of unrelated
  // images OpenCV's USAC estimator finds one that half to nine tenths of
  // them agree with, which is why the homography alone is the default.
  int chance_inliers = 7;
  double chance_per_match = 0.05;
  int fundamental_chance_inliers = 10;
  double fundamental_chance_per_match = 0.8;
  double full_span = 40.0;
  // A homography's inliers count in full when at least this share of the
  // smaller view lies within the other (GeometryCount::homography_overlap),
  // and in proportion below it: a neighbouring view that holds only a
  // corner or a strip of the scene, however well that part matches, scores
  // below the view of the scene itself. A closer view (all of it within the
  // reference) or a wider one (all of the reference within it) overlaps
  // wholly; a photograph of the place taken from elsewhere shares about half
  // of its view or more and keeps most or all of its count. 0: the overlap
  // is not counted.
  double full_overlap = 0.5;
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

// What the score is made from: the ratio-test matches and, of them, those
// that agree with each model that was estimated (0 for one that was not).
struct GeometryCount {
  int matches = 0;
  int homography = 0;
  int fundamental = 0;
  // How much of the smaller of the two views lies within the other, as the
  // homography's inliers place them (0 to 1); 1 where no homography was
  // estimated.
  double homography_overlap = 1;
  bool operator==(const GeometryCount&) const = default;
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
  double score = 0;      // what geometry_similarity gives for the same pair
  int inlier_count = 0;  // of the model that scored best
  GeometryCount count;
  // At most the number asked for, chosen spread over the reference (the
  // closest descriptor matches first in each part of it); empty when the
  // score is 0, where the agreement is at chance level and shows nothing.
  std::vector<Correspondence> inliers;
};

inline constexpr std::size_t kGeometryDrawnInliers = 60;

GeometryFeatures geometry_features(const RgbImage& img, const GeometryOptions& opt = {});
// The reference's features: as geometry_features, with
// `reference_features` keypoints where set.
GeometryFeatures geometry_reference_features(const RgbImage& img, const GeometryOptions& opt = {});

GeometryCount geometry_count(const GeometryFeatures& ref, const GeometryFeatures& cand,
                             const GeometryOptions& opt = {});

// The correspondences between the two sets that agree with the model that
// scores best (the homography on a tie).
int geometry_inliers(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt = {});

// Each estimated model's clamp((inliers - chance) / full_span, 0, 1), where
// chance = chance_inliers + chance_per_match × matches (the fundamental
// matrix's with its own two), the best of them; the homography's inliers
// counted × min(1, homography_overlap / full_overlap).
double geometry_score(const GeometryCount& count, const GeometryOptions& opt = {});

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
