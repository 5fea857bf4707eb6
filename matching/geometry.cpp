#include "matching/geometry.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace quillmer {

namespace {

constexpr int kDescriptorBytes = 32;
// Inliers at or below this count are what RANSAC finds among unrelated
// images; the score starts above it and is full kFullSpan inliers later.
constexpr int kChanceInliers = 8;
constexpr double kFullSpan = 32.0;
// RANSAC draws its samples from the calling thread's generator; each call
// starts it from this fixed state, so a score does not depend on what ran
// on the thread before.
constexpr std::uint64_t kRansacSeed = 0x9e3779b97f4a7c15ull;

// Every OpenCV call here runs on its caller's thread, as the other measures
// do: a scan is one thread, and scans already run side by side.
void run_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
}

// The image brought to its working size first and turned grey after: a
// photograph of many megapixels is read once, by the shrinking, and only the
// small image is converted.
cv::Mat working_grey(const RgbImage& img, const GeometryOptions& opt) {
  const cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
  const int longest = std::max(img.width, img.height);
  const double scale = std::min(opt.max_enlarge, static_cast<double>(opt.work_side) / longest);
  const int w = std::max(1, static_cast<int>(std::lround(img.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(img.height * scale)));
  cv::Mat small = rgb, grey;
  // Shrinking by a whole factor takes OpenCV's fast path (blocks averaged),
  // so a large photograph goes there first, less its last few rows and
  // columns, and only the rest of the way by the general resampling.
  if (const int k = static_cast<int>(1.0 / scale); k >= 2) {
    const cv::Rect whole(0, 0, img.width - img.width % k, img.height - img.height % k);
    cv::resize(rgb(whole), small, cv::Size(whole.width / k, whole.height / k), 0, 0,
               cv::INTER_AREA);
  }
  if (small.cols != w || small.rows != h)
    cv::resize(small, small, cv::Size(w, h), 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

}  // namespace

GeometryFeatures geometry_features(const RgbImage& img, const GeometryOptions& opt) {
  run_single_threaded();
  GeometryFeatures out;
  cv::Mat grey = working_grey(img, opt);
  out.width = grey.cols;
  out.height = grey.rows;
  auto orb = cv::ORB::create(opt.features, 1.2f, opt.levels, 31, 0, 2,
                             opt.harris ? cv::ORB::HARRIS_SCORE : cv::ORB::FAST_SCORE, 31,
                             opt.fast_threshold);
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  orb->detectAndCompute(grey, cv::noArray(), kps, desc);
  if (kps.empty() || desc.rows != static_cast<int>(kps.size())) return out;
  out.xy.reserve(kps.size() * 2);
  for (const auto& k : kps) {
    out.xy.push_back(k.pt.x);
    out.xy.push_back(k.pt.y);
  }
  out.descriptors.resize(kps.size() * kDescriptorBytes);
  for (int r = 0; r < desc.rows; ++r)
    std::copy_n(desc.ptr<std::uint8_t>(r), kDescriptorBytes,
                out.descriptors.begin() + static_cast<std::ptrdiff_t>(r) * kDescriptorBytes);
  return out;
}

namespace {

// A ratio-test match: a reference keypoint, a candidate keypoint and the
// Hamming distance of their descriptors.
struct Match {
  int ref = 0, cand = 0, distance = 0;
};

// The matches that agree with the model; `agreeing` gets them only when
// asked for (nullptr otherwise), the count is returned either way.
int agreeing_matches(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt, std::vector<Match>* agreeing) {
  run_single_threaded();
  // Too few keypoints on either side cannot pass the chance level.
  if (ref.size() < 2 || cand.size() <= static_cast<std::size_t>(kChanceInliers)) return 0;
  // Views of the stored descriptors; knnMatch only reads them.
  const cv::Mat ref_desc(static_cast<int>(ref.size()), kDescriptorBytes, CV_8UC1,
                         const_cast<std::uint8_t*>(ref.descriptors.data()));
  const cv::Mat cand_desc(static_cast<int>(cand.size()), kDescriptorBytes, CV_8UC1,
                          const_cast<std::uint8_t*>(cand.descriptors.data()));
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> knn;
  matcher.knnMatch(cand_desc, ref_desc, knn, 2);

  std::vector<Match> matches;
  std::vector<cv::Point2f> from, to;
  for (const auto& m : knn) {
    if (m.size() < 2 || !(m[0].distance < opt.ratio * m[1].distance)) continue;
    matches.push_back({m[0].trainIdx, m[0].queryIdx, static_cast<int>(m[0].distance)});
    from.emplace_back(ref.xy[2 * m[0].trainIdx], ref.xy[2 * m[0].trainIdx + 1]);
    to.emplace_back(cand.xy[2 * m[0].queryIdx], cand.xy[2 * m[0].queryIdx + 1]);
  }
  if (from.size() <= static_cast<std::size_t>(kChanceInliers)) return 0;

  cv::theRNG().state = kRansacSeed;
  std::vector<std::uint8_t> mask;
  cv::Mat model;
  if (opt.model == GeometryOptions::Model::homography)
    model =
        cv::findHomography(from, to, cv::RANSAC, opt.ransac_px, mask, opt.ransac_iterations, 0.995);
  else
    model = cv::findFundamentalMat(from, to, cv::FM_RANSAC, opt.ransac_px, 0.995,
                                   opt.ransac_iterations, mask);
  if (model.empty() || mask.size() != from.size()) return 0;
  int count = 0;
  for (std::size_t k = 0; k < mask.size(); ++k) {
    if (!mask[k]) continue;
    ++count;
    if (agreeing) agreeing->push_back(matches[k]);
  }
  return count;
}

// Up to `cap` of the agreeing matches, spread over the reference: its
// working image cut into a grid, each cell gives its closest match, then
// its second closest, and so on, until the cap is reached.
std::vector<Correspondence> spread(std::vector<Match> agreeing, const GeometryFeatures& ref,
                                   const GeometryFeatures& cand, std::size_t cap) {
  constexpr int kGrid = 6;
  const auto frac = [](float v, int side) {
    return side > 0 ? std::clamp(v / static_cast<float>(side), 0.0f, 1.0f) : 0.0f;
  };
  const auto cell = [&](const Match& m) {
    const int gx =
        std::min(kGrid - 1, static_cast<int>(frac(ref.xy[2 * m.ref], ref.width) * kGrid));
    const int gy =
        std::min(kGrid - 1, static_cast<int>(frac(ref.xy[2 * m.ref + 1], ref.height) * kGrid));
    return gy * kGrid + gx;
  };
  // Closest first; the keypoints' order breaks ties, so the choice is the
  // same on every run.
  std::sort(agreeing.begin(), agreeing.end(), [](const Match& a, const Match& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.cand < b.cand;
  });
  std::vector<int> seen(kGrid * kGrid, 0);
  std::vector<std::pair<int, std::size_t>> order;  // (turn within its cell, closeness)
  for (std::size_t k = 0; k < agreeing.size(); ++k)
    order.emplace_back(seen[cell(agreeing[k])]++, k);
  std::sort(order.begin(), order.end());
  std::vector<Correspondence> out;
  for (std::size_t k = 0; k < order.size() && out.size() < cap; ++k) {
    const Match& m = agreeing[order[k].second];
    out.push_back({frac(ref.xy[2 * m.ref], ref.width), frac(ref.xy[2 * m.ref + 1], ref.height),
                   frac(cand.xy[2 * m.cand], cand.width),
                   frac(cand.xy[2 * m.cand + 1], cand.height)});
  }
  return out;
}

}  // namespace

int geometry_inliers(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt) {
  return agreeing_matches(ref, cand, opt, nullptr);
}

GeometryMatch geometry_match(const GeometryFeatures& ref, const GeometryFeatures& cand,
                             const GeometryOptions& opt, std::size_t max_inliers) {
  std::vector<Match> agreeing;
  GeometryMatch out;
  out.inlier_count = agreeing_matches(ref, cand, opt, &agreeing);
  out.score = geometry_score(out.inlier_count);
  if (out.score > 0) out.inliers = spread(std::move(agreeing), ref, cand, max_inliers);
  return out;
}

GeometryMatch geometry_match(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt,
                             std::size_t max_inliers) {
  return geometry_match(geometry_features(ref, opt), geometry_features(cand, opt), opt,
                        max_inliers);
}

double geometry_score(int inliers) {
  return std::clamp((inliers - kChanceInliers) / kFullSpan, 0.0, 1.0);
}

double geometry_similarity(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt) {
  return geometry_score(
      geometry_inliers(geometry_features(ref, opt), geometry_features(cand, opt), opt));
}

}  // namespace quillmer
