#include "matching/geometry.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "matching/opencv_threads.h"

namespace quillmer {

namespace {

// The estimator's samples come from a generator started from this fixed
// state on every call, so a score does not depend on what ran before on the
// thread.
constexpr int kEstimatorSeed = 0x5eed;

// The image brought to its working size and turned grey. One that shrinks is
// shrunk first: a photograph of many megapixels is read once, by the
// shrinking, and only the small image is converted.
cv::Mat working_grey(const RgbImage& img, const GeometryOptions& opt) {
  const cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
  const int longest = std::max(img.width, img.height);
  const double scale = std::min(opt.max_enlarge, static_cast<double>(opt.work_side) / longest);
  const int w = std::max(1, static_cast<int>(std::lround(img.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(img.height * scale)));
  cv::Mat small = rgb, grey;
  // An image that is enlarged (or kept) is turned grey first, so that only
  // one channel is resampled.
  if (scale >= 1.0) {
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    if (grey.cols != w || grey.rows != h)
      cv::resize(grey, grey, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    return grey;
  }
  // Shrinking by a whole factor takes OpenCV's fast path (blocks averaged),
  // so a large photograph goes there first, less its last few rows and
  // columns, and only the rest of the way by the general resampling.
  if (const int k = static_cast<int>(1.0 / scale); k >= 2) {
    const cv::Rect whole(0, 0, img.width - img.width % k, img.height - img.height % k);
    cv::resize(rgb(whole), small, cv::Size(whole.width / k, whole.height / k), 0, 0,
               cv::INTER_AREA);
  }
  if (small.cols != w || small.rows != h)
    cv::resize(small, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

// The detector's keypoints and descriptors on the working grey image.
void detect(const cv::Mat& grey, const GeometryOptions& opt, std::vector<cv::KeyPoint>& kps,
            cv::Mat& desc) {
  switch (opt.detector) {
    case GeometryOptions::Detector::orb: {
      const auto orb_at = [&](int fast_threshold) {
        auto orb = cv::ORB::create(opt.features, 1.2f, opt.levels, 31, 0, 2,
                                   opt.harris ? cv::ORB::HARRIS_SCORE : cv::ORB::FAST_SCORE, 31,
                                   fast_threshold);
        kps.clear();
        orb->detectAndCompute(grey, cv::noArray(), kps, desc);
      };
      orb_at(opt.fast_threshold);
      // A faint scene (a pale wall, fog, snow) gives few corners at the
      // usual threshold; it is looked at again with a lower one, which on
      // textured images would only add noise and time.
      if (static_cast<int>(kps.size()) < opt.faint_below && opt.faint_fast_threshold > 0 &&
          opt.faint_fast_threshold < opt.fast_threshold)
        orb_at(opt.faint_fast_threshold);
      return;
    }
    case GeometryOptions::Detector::akaze: {
      auto akaze = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3,
                                     static_cast<float>(opt.akaze_threshold));
      akaze->detect(grey, kps);
      // AKAZE has no cap of its own: the strongest keypoints only.
      cv::KeyPointsFilter::retainBest(kps, opt.features);
      akaze->compute(grey, kps, desc);
      return;
    }
    case GeometryOptions::Detector::sift: {
      auto sift = cv::SIFT::create(opt.features);
      sift->detectAndCompute(grey, cv::noArray(), kps, desc);
      // RootSIFT: each descriptor L1-normalised and square-rooted, so that
      // the Euclidean distance between them compares as the Hellinger
      // kernel does.
      for (int r = 0; r < desc.rows; ++r) {
        float* d = desc.ptr<float>(r);
        double sum = 0;
        for (int k = 0; k < desc.cols; ++k) sum += std::abs(d[k]);
        const double inv = sum > 0 ? 1.0 / sum : 0.0;
        for (int k = 0; k < desc.cols; ++k)
          d[k] = static_cast<float>(std::sqrt(std::abs(d[k]) * inv));
      }
      return;
    }
  }
}

}  // namespace

GeometryFeatures geometry_features(const RgbImage& img, const GeometryOptions& opt) {
  detail::opencv_on_caller_thread();
  GeometryFeatures out;
  cv::Mat grey = working_grey(img, opt);
  out.width = grey.cols;
  out.height = grey.rows;
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  detect(grey, opt, kps, desc);
  if (kps.empty() || desc.rows != static_cast<int>(kps.size())) return out;
  out.binary = desc.depth() == CV_8U;
  out.descriptor_bytes = static_cast<int>(desc.cols * desc.elemSize());
  out.xy.reserve(kps.size() * 2);
  for (const auto& k : kps) {
    out.xy.push_back(k.pt.x);
    out.xy.push_back(k.pt.y);
  }
  const auto row = static_cast<std::size_t>(out.descriptor_bytes);
  out.descriptors.resize(kps.size() * row);
  for (int r = 0; r < desc.rows; ++r)
    std::copy_n(desc.ptr<std::uint8_t>(r), row,
                out.descriptors.begin() + static_cast<std::ptrdiff_t>(r * row));
  return out;
}

namespace {

// A ratio-test match: a reference keypoint, a candidate keypoint and the
// distance of their descriptors.
struct Match {
  int ref = 0, cand = 0;
  float distance = 0;
};

// The descriptors as the matrix OpenCV's matcher reads, over the same bytes.
cv::Mat descriptor_rows(const GeometryFeatures& f) {
  const int cols = f.binary ? f.descriptor_bytes : f.descriptor_bytes / 4;
  return cv::Mat(static_cast<int>(f.size()), cols, f.binary ? CV_8U : CV_32F,
                 const_cast<std::uint8_t*>(f.descriptors.data()));
}

// Each candidate keypoint's nearest reference descriptor, kept when it is
// closer than `ratio` times the second nearest; a tie for the nearest never
// passes, so which of the tied keypoints is named does not matter.
std::vector<Match> ratio_matches(const GeometryFeatures& ref, const GeometryFeatures& cand,
                                 double ratio) {
  std::vector<Match> out;
  cv::BFMatcher matcher(ref.binary ? cv::NORM_HAMMING : cv::NORM_L2);
  std::vector<std::vector<cv::DMatch>> knn;
  matcher.knnMatch(descriptor_rows(cand), descriptor_rows(ref), knn, 2);
  for (const auto& m : knn) {
    if (m.empty()) continue;
    if (m.size() == 1 || m[0].distance < ratio * m[1].distance)
      out.push_back({m[0].trainIdx, m[0].queryIdx, m[0].distance});
  }
  return out;
}

cv::UsacParams usac_params(const GeometryOptions& opt) {
  cv::UsacParams p;
  p.threshold = opt.ransac_px;
  p.confidence = 0.995;
  p.maxIterations = opt.ransac_iterations;
  p.isParallel = false;
  p.randomGeneratorState = kEstimatorSeed;
  p.sampler = cv::SAMPLING_UNIFORM;
  if (opt.estimator == GeometryOptions::Estimator::magsac) {
    p.score = cv::SCORE_METHOD_MAGSAC;
    p.loMethod = cv::LOCAL_OPTIM_SIGMA;
    p.loSampleSize = 20;
    p.loIterations = 10;
  } else {
    p.score = cv::SCORE_METHOD_RANSAC;
    p.loMethod = cv::LOCAL_OPTIM_NULL;
  }
  return p;
}

// The matches that agree with the model; `agreeing` gets them only when
// asked for (nullptr otherwise), the count is returned either way.
int agreeing_matches(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt, std::vector<Match>* agreeing) {
  const auto chance = static_cast<std::size_t>(std::max(opt.chance_inliers, 0));
  // Too few keypoints on either side cannot pass the chance level.
  if (ref.size() < 2 || cand.size() <= chance || ref.binary != cand.binary ||
      ref.descriptor_bytes != cand.descriptor_bytes)
    return 0;
  detail::opencv_on_caller_thread();
  const std::vector<Match> matches = ratio_matches(ref, cand, opt.ratio);
  // Fewer matches than the chance level score 0 whatever the estimator
  // finds, and a model needs more than its minimal sample to say anything.
  const std::size_t least = opt.model == GeometryOptions::Model::homography ? 5 : 9;
  if (matches.size() <= chance || matches.size() < least) return 0;

  std::vector<cv::Point2f> from, to;
  for (const auto& m : matches) {
    from.emplace_back(ref.xy[2 * m.ref], ref.xy[2 * m.ref + 1]);
    to.emplace_back(cand.xy[2 * m.cand], cand.xy[2 * m.cand + 1]);
  }
  std::vector<std::uint8_t> mask;
  cv::Mat model;
  try {
    model = opt.model == GeometryOptions::Model::homography
                ? cv::findHomography(from, to, mask, usac_params(opt))
                : cv::findFundamentalMat(from, to, mask, usac_params(opt));
  } catch (const cv::Exception&) {
    // A degenerate set (all points on a line, say) has no model.
    return 0;
  }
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
  out.score = geometry_score(out.inlier_count, opt);
  if (out.score > 0) out.inliers = spread(std::move(agreeing), ref, cand, max_inliers);
  return out;
}

GeometryMatch geometry_match(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt,
                             std::size_t max_inliers) {
  return geometry_match(geometry_features(ref, opt), geometry_features(cand, opt), opt,
                        max_inliers);
}

double geometry_score(int inliers, const GeometryOptions& opt) {
  if (opt.full_span <= 0) return inliers > opt.chance_inliers ? 1.0 : 0.0;
  return std::clamp((inliers - opt.chance_inliers) / opt.full_span, 0.0, 1.0);
}

double geometry_similarity(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt) {
  return geometry_score(
      geometry_inliers(geometry_features(ref, opt), geometry_features(cand, opt), opt), opt);
}

}  // namespace quillmer
