#include "matching/geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "matching/hamming.h"
#include "matching/opencv_threads.h"

namespace quillmer {

namespace {

// The estimator's samples come from a generator started from this fixed
// state on every call, so a score does not depend on what ran before on the
// thread.
constexpr int kEstimatorSeed = 0x5eed;

// The image brought to its working size and turned grey. One that shrinks
// by a whole factor or more is block-averaged by that factor first, in
// colour (OpenCV's fast path): a photograph of many megapixels is read once,
// by that, and only the small image is converted. What is left, a shrinking
// by less than two (a 640-pixel candidate brought to 480, say), is done on
// the grey image by bilinear resampling, as ORB's own pyramid is made: area
// averaging in colour cost more than the detector at that size.
cv::Mat working_grey(const RgbImage& img, const GeometryOptions& opt) {
  const cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
  const int longest = std::max(img.width, img.height);
  const double scale = std::min(opt.max_enlarge, static_cast<double>(opt.work_side) / longest);
  const int w = std::max(1, static_cast<int>(std::lround(img.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(img.height * scale)));
  cv::Mat small = rgb, grey;
  if (scale < 1.0) {
    if (const int k = static_cast<int>(1.0 / scale); k >= 2) {
      // Less the last few rows and columns, which a whole factor leaves.
      const cv::Rect whole(0, 0, img.width - img.width % k, img.height - img.height % k);
      cv::resize(rgb(whole), small, cv::Size(whole.width / k, whole.height / k), 0, 0,
                 cv::INTER_AREA);
    }
  }
  cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
  if (grey.cols != w || grey.rows != h)
    cv::resize(grey, grey, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  return grey;
}

// The detector's keypoints and descriptors on the working grey image.
void detect(const cv::Mat& grey, const GeometryOptions& opt, int features,
            std::vector<cv::KeyPoint>& kps, cv::Mat& desc) {
  switch (opt.detector) {
    case GeometryOptions::Detector::orb: {
      const auto orb_at = [&](int fast_threshold) {
        auto orb = cv::ORB::create(features, 1.2f, opt.levels, 31, 0, 2,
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
      cv::KeyPointsFilter::retainBest(kps, features);
      akaze->compute(grey, kps, desc);
      return;
    }
    case GeometryOptions::Detector::sift: {
      auto sift = cv::SIFT::create(features);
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

namespace {

GeometryFeatures features_of(const RgbImage& img, const GeometryOptions& opt, int features) {
  detail::opencv_on_caller_thread();
  GeometryFeatures out;
  cv::Mat grey = working_grey(img, opt);
  out.width = grey.cols;
  out.height = grey.rows;
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  detect(grey, opt, features, kps, desc);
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

}  // namespace

GeometryFeatures geometry_features(const RgbImage& img, const GeometryOptions& opt) {
  return features_of(img, opt, opt.features);
}

GeometryFeatures geometry_reference_features(const RgbImage& img, const GeometryOptions& opt) {
  return features_of(img, opt, opt.reference_features > 0 ? opt.reference_features : opt.features);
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
  if (ref.binary && ref.descriptor_bytes == static_cast<int>(detail::kHammingBytes)) {
    // ORB's descriptors: the same neighbours as OpenCV's brute-force
    // matcher finds, in a fraction of its time.
    const std::vector<detail::TwoNearest> nearest = detail::two_nearest_hamming(
        cand.descriptors.data(), cand.size(), ref.descriptors.data(), ref.size());
    for (std::size_t k = 0; k < nearest.size(); ++k) {
      const detail::TwoNearest& n = nearest[k];
      if (n.best < 0) continue;
      if (n.second_distance == INT_MAX ||
          n.best_distance < ratio * static_cast<double>(n.second_distance))
        out.push_back({n.best, static_cast<int>(k), static_cast<float>(n.best_distance)});
    }
    return out;
  }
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

bool estimates(GeometryOptions::Model model, GeometryOptions::Model m) {
  return model == m || model == GeometryOptions::Model::both;
}

double model_score(double inliers, int matches, int chance_inliers, double chance_per_match,
                   double full_span) {
  const double excess = inliers - (chance_inliers + chance_per_match * matches);
  if (full_span <= 0) return excess > 0 ? 1.0 : 0.0;
  return std::clamp(excess / full_span, 0.0, 1.0);
}

double homography_score(const GeometryCount& c, const GeometryOptions& opt) {
  const double share =
      opt.full_overlap > 0 ? std::min(1.0, c.homography_overlap / opt.full_overlap) : 1.0;
  return model_score(c.homography * share, c.matches, opt.chance_inliers, opt.chance_per_match,
                     opt.full_span);
}

double fundamental_score(const GeometryCount& c, const GeometryOptions& opt) {
  return model_score(c.fundamental, c.matches, opt.fundamental_chance_inliers,
                     opt.fundamental_chance_per_match, opt.full_span);
}

// How much of the smaller of the two views lies within the other: the
// candidate's frame carried into the reference by the affine map that fits
// the agreeing matches best (least squares), the area it shares with the
// reference's frame over the smaller of the two areas. 1 when one view holds
// the other, near 0 when they share a strip. The homography itself is not
// used for this: the agreeing matches often lie in one textured part of the
// view, where its perspective terms are barely fixed, and carried out to the
// frame's corners they fold it or throw it behind the camera; the affine
// part is fixed by any three matches not on a line.
double view_overlap(const std::vector<cv::Point2f>& ref_pts,
                    const std::vector<cv::Point2f>& cand_pts,
                    const std::vector<std::uint8_t>& agreeing, const GeometryFeatures& ref,
                    const GeometryFeatures& cand) {
  cv::Mat_<double> a(0, 3), b(0, 2);
  for (std::size_t k = 0; k < agreeing.size(); ++k) {
    if (!agreeing[k]) continue;
    const cv::Mat_<double> row_a = (cv::Mat_<double>(1, 3) << cand_pts[k].x, cand_pts[k].y, 1.0);
    const cv::Mat_<double> row_b = (cv::Mat_<double>(1, 2) << ref_pts[k].x, ref_pts[k].y);
    a.push_back(row_a);
    b.push_back(row_b);
  }
  cv::Mat_<double> m;  // 3 × 2: (x, y, 1) of the candidate times m is the reference's point
  if (a.rows < 3 || !cv::solve(a, b, m, cv::DECOMP_SVD)) return 0;
  const auto frame = [](int w, int h) {
    return std::vector<cv::Point2f>{{0, 0},
                                    {static_cast<float>(w), 0},
                                    {static_cast<float>(w), static_cast<float>(h)},
                                    {0, static_cast<float>(h)}};
  };
  std::vector<cv::Point2f> carried;
  for (const cv::Point2f& p : frame(cand.width, cand.height))
    carried.emplace_back(static_cast<float>(p.x * m(0, 0) + p.y * m(1, 0) + m(2, 0)),
                         static_cast<float>(p.x * m(0, 1) + p.y * m(1, 1) + m(2, 1)));
  const double ref_area = static_cast<double>(ref.width) * ref.height;
  const double carried_area = cv::contourArea(carried);
  // A map that flattens the frame onto a line shows no view.
  if (ref_area <= 0 || carried_area <= 1e-6 * ref_area) return 0;
  std::vector<cv::Point2f> shared;
  double shared_area = 0;
  try {
    shared_area = cv::intersectConvexConvex(frame(ref.width, ref.height), carried, shared);
  } catch (const cv::Exception&) {
    return 0;  // a frame that no map of a view gives (mirrored, say)
  }
  return std::clamp(shared_area / std::min(ref_area, carried_area), 0.0, 1.0);
}

// The count of each model's agreeing matches; `agreeing` gets those of the
// model that scores best only when asked for (nullptr otherwise).
GeometryCount agreeing_matches(const GeometryFeatures& ref, const GeometryFeatures& cand,
                               const GeometryOptions& opt, std::vector<Match>* agreeing) {
  using Model = GeometryOptions::Model;
  GeometryCount count;
  const bool with_h = estimates(opt.model, Model::homography);
  const bool with_f = estimates(opt.model, Model::fundamental);
  // A model needs more than its minimal sample to say anything, and no more
  // matches than the chance level can score.
  std::size_t least = with_h ? 5 : 9;
  const int lowest_chance = std::min(with_h ? opt.chance_inliers : INT_MAX,
                                     with_f ? opt.fundamental_chance_inliers : INT_MAX);
  least = std::max(least, static_cast<std::size_t>(std::max(lowest_chance, 0)) + 1);
  if (ref.size() < 2 || cand.size() < least || ref.binary != cand.binary ||
      ref.descriptor_bytes != cand.descriptor_bytes)
    return count;
  detail::opencv_on_caller_thread();
  const std::vector<Match> matches = ratio_matches(ref, cand, opt.ratio);
  count.matches = static_cast<int>(matches.size());
  if (matches.size() < least) return count;

  std::vector<cv::Point2f> from, to;
  for (const auto& m : matches) {
    from.emplace_back(ref.xy[2 * m.ref], ref.xy[2 * m.ref + 1]);
    to.emplace_back(cand.xy[2 * m.cand], cand.xy[2 * m.cand + 1]);
  }
  // The matches that agree with one model, counted, their mask kept.
  const auto agree = [&](Model model, std::vector<std::uint8_t>& mask) {
    if (model == Model::fundamental && matches.size() < 9) return 0;
    cv::Mat found;
    try {
      found = model == Model::homography ? cv::findHomography(from, to, mask, usac_params(opt))
                                         : cv::findFundamentalMat(from, to, mask, usac_params(opt));
    } catch (const cv::Exception&) {
      // A degenerate set (all points on a line, say) has no model.
      return 0;
    }
    if (found.empty() || mask.size() != from.size()) return 0;
    return static_cast<int>(std::count_if(mask.begin(), mask.end(), [](auto v) { return v != 0; }));
  };
  std::vector<std::uint8_t> h_mask, f_mask;
  if (with_h) count.homography = agree(Model::homography, h_mask);
  if (with_f) count.fundamental = agree(Model::fundamental, f_mask);
  if (count.homography > 0) count.homography_overlap = view_overlap(from, to, h_mask, ref, cand);
  if (agreeing) {
    const bool f_best =
        with_f && (!with_h || fundamental_score(count, opt) > homography_score(count, opt));
    const std::vector<std::uint8_t>& mask = f_best ? f_mask : h_mask;
    for (std::size_t k = 0; k < mask.size(); ++k)
      if (mask[k]) agreeing->push_back(matches[k]);
  }
  return count;
}

int best_inliers(const GeometryCount& c, const GeometryOptions& opt) {
  using Model = GeometryOptions::Model;
  const bool with_h = estimates(opt.model, Model::homography);
  const bool with_f = estimates(opt.model, Model::fundamental);
  if (with_f && (!with_h || fundamental_score(c, opt) > homography_score(c, opt)))
    return c.fundamental;
  return c.homography;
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

GeometryCount geometry_count(const GeometryFeatures& ref, const GeometryFeatures& cand,
                             const GeometryOptions& opt) {
  return agreeing_matches(ref, cand, opt, nullptr);
}

int geometry_inliers(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt) {
  return best_inliers(geometry_count(ref, cand, opt), opt);
}

double geometry_score(const GeometryCount& count, const GeometryOptions& opt) {
  using Model = GeometryOptions::Model;
  double best = 0;
  if (estimates(opt.model, Model::homography)) best = homography_score(count, opt);
  if (estimates(opt.model, Model::fundamental))
    best = std::max(best, fundamental_score(count, opt));
  return best;
}

GeometryMatch geometry_match(const GeometryFeatures& ref, const GeometryFeatures& cand,
                             const GeometryOptions& opt, std::size_t max_inliers) {
  std::vector<Match> agreeing;
  GeometryMatch out;
  out.count = agreeing_matches(ref, cand, opt, &agreeing);
  out.inlier_count = best_inliers(out.count, opt);
  out.score = geometry_score(out.count, opt);
  if (out.score > 0) out.inliers = spread(std::move(agreeing), ref, cand, max_inliers);
  return out;
}

GeometryMatch geometry_match(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt,
                             std::size_t max_inliers) {
  return geometry_match(geometry_reference_features(ref, opt), geometry_features(cand, opt), opt,
                        max_inliers);
}

double geometry_similarity(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt) {
  return geometry_score(
      geometry_count(geometry_reference_features(ref, opt), geometry_features(cand, opt), opt),
      opt);
}

}  // namespace quillmer
